/*
 * Pins down how FromDatasourceData reads credentials from the older form, where the kind, cloud,
 * tenant and client are top-level members and the secret sits in a separate secure map. A table
 * runs each document through the function and expects either an exact error or a credentials
 * object that passes the row's own check. The last rows mix in the current "azureCredentials"
 * object, which takes precedence even when it is faulty. A second test looks at which failures are
 * marked as downstream.
 */
#include "azuremonitor/azmoncredentials/azmon_credentials.h"

#include <gtest/gtest.h>

#include <functional>

namespace kv::azmon::azmoncredentials {
namespace {

namespace cred = azure::credentials;

// A row fills either want_error or check. Rows that expect success must supply check, since
// calling an empty std::function throws std::bad_function_call.
struct Case {
  std::string name;
  std::string json;
  cred::SecureData secure;
  std::string want_error;
  std::function<void(const cred::CredentialsPtr&)> check;
};

TEST(LegacyCredentials, OlderTopLevelForm) {
  // Success can carry a null pointer, meaning the document configures no credentials. Callers must
  // tell that apart from an error; getInstanceCredentials, for example, then picks a default.
  const Case cases[] = {
      {"only a tenant: no credentials", R"({"tenantId":"t"})", {}, "",
       [](const cred::CredentialsPtr& c) { EXPECT_EQ(c, nullptr); }},
      {"empty document: no credentials", R"({})", {}, "",
       [](const cred::CredentialsPtr& c) { EXPECT_EQ(c, nullptr); }},
      {"tenant and client imply a client secret that is missing", R"({"tenantId":"t","clientId":"c"})", {},
       "unable to instantiate credentials, clientSecret must be set", nullptr},
      {"tenant and client with a secret", R"({"azureAuthType":"","tenantId":"t","clientId":"c"})",
       {{"clientSecret", "s"}, {"azureClientSecret", "not read here"}}, "",
       [](const cred::CredentialsPtr& c) {
         const auto* s = cred::As<cred::AzureClientSecretCredentials>(c);
         // A failed ASSERT inside a lambda returns from the lambda only, so the loop goes on to
         // the next row.
         ASSERT_NE(s, nullptr);
         // The row has no cloudName, which selects the public cloud.
         EXPECT_EQ(s->AzureCloud, "AzureCloud");
         EXPECT_EQ(s->TenantId, "t");
         EXPECT_EQ(s->ClientId, "c");
         // The secret comes from the "clientSecret" key; "azureClientSecret" is supplied too, to
         // prove that the older form ignores it.
         EXPECT_EQ(s->ClientSecret, "s");
       }},
      {"government cloud", R"({"azureAuthType":"clientsecret","cloudName":"govazuremonitor","tenantId":"t","clientId":"c"})",
       {{"clientSecret", "s"}}, "",
       [](const cred::CredentialsPtr& c) {
         // Older documents use their own cloud names, which are translated: "govazuremonitor"
         // becomes "AzureUSGovernment".
         EXPECT_EQ(cred::As<cred::AzureClientSecretCredentials>(c)->AzureCloud, "AzureUSGovernment");
       }},
      {"customized cloud", R"({"azureAuthType":"clientsecret","cloudName":"customizedazuremonitor"})",
       {{"clientSecret", "s"}}, "",
       [](const cred::CredentialsPtr& c) {
         // This row names the kind but has no tenant or client, and still succeeds: only the cloud
         // and the secret are checked at this point.
         EXPECT_EQ(cred::As<cred::AzureClientSecretCredentials>(c)->AzureCloud, "AzureCustomizedCloud");
       }},
      {"catalogue names are not legacy names",
       R"({"azureAuthType":"clientsecret","cloudName":"AzureChinaCloud","tenantId":"t","clientId":"c"})",
       {{"clientSecret", "s"}}, "the Azure cloud 'AzureChinaCloud' not supported by Azure Monitor datasource",
       nullptr},
      {"cloud checked before the secret", R"({"azureAuthType":"clientsecret","cloudName":"mars"})", {},
       "the Azure cloud 'mars' not supported by Azure Monitor datasource", nullptr},
      {"managed identity", R"({"azureAuthType":"msi","clientId":"ignored"})", {}, "",
       [](const cred::CredentialsPtr& c) {
         ASSERT_NE(cred::As<cred::AzureManagedIdentityCredentials>(c), nullptr);
         // The clientId in the document is dropped for managed identity.
         EXPECT_EQ(cred::As<cred::AzureManagedIdentityCredentials>(c)->ClientId, "");
       }},
      {"workload identity", R"({"azureAuthType":"workloadidentity","tenantId":"t","clientId":"c"})", {}, "",
       [](const cred::CredentialsPtr& c) {
         const auto* w = cred::As<cred::AzureWorkloadIdentityCredentials>(c);
         ASSERT_NE(w, nullptr);
         // The tenant and client in the document are not carried over for workload identity
         // either.
         EXPECT_EQ(w->TenantId, "");
         EXPECT_EQ(w->ClientId, "");
       }},
      {"current user never falls back", R"({"azureAuthType":"currentuser","cloudName":"chinaazuremonitor",
                                           "tenantId":"t","clientId":"c"})",
       {}, "",
       [](const cred::CredentialsPtr& c) {
         const auto* u = cred::As<cred::AadCurrentUserCredentials>(c);
         ASSERT_NE(u, nullptr);
         // The top-level fields are still read into nested service credentials, but the flag stays
         // false, so they are present without being enabled.
         EXPECT_FALSE(u->ServiceCredentialsEnabled);
         const auto* s = cred::As<cred::AzureClientSecretCredentials>(u->ServiceCredentials);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->AzureCloud, "AzureChinaCloud");
         // An empty secret is accepted here, unlike for the plain client-secret kind, where it is
         // an error.
         EXPECT_EQ(s->ClientSecret, "");
         EXPECT_EQ(s->TenantId, "t");
       }},
      {"unknown kind", R"({"azureAuthType":"keyvault"})", {}, "the authentication type 'keyvault' not supported",
       nullptr},
      {"kind of the wrong type", R"({"azureAuthType":1})", {}, "the field 'azureAuthType' should be a string",
       nullptr},
      {"current form wins", R"({"azureCredentials":{"authType":"msi"},"azureAuthType":"keyvault"})", {}, "",
       [](const cred::CredentialsPtr& c) { EXPECT_EQ(c->AzureAuthType(), "msi"); }},
      {"current form errors are returned", R"({"azureCredentials":{},"tenantId":"t","clientId":"c"})", {},
       "the field 'authType' should be set", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This overload of parse throws on malformed text, so every row has to hold valid JSON.
    auto creds = FromDatasourceData(nlohmann::json::parse(c.json), c.secure);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(creds.has_value());
      EXPECT_EQ(creds.error().Message(), c.want_error);
      // Error rows leave check null, so the loop must move on before reaching the call below.
      continue;
    }
    ASSERT_TRUE(creds.has_value()) << creds.error().Message();
    c.check(*creds);
  }
}

TEST(LegacyCredentials, MissingSecretIsADownstreamError) {
  // A secret that is present but empty is handled like a missing one.
  auto creds = FromDatasourceData(nlohmann::json::parse(R"({"tenantId":"t","clientId":"c"})"), {{"clientSecret", ""}});
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(SourceInChain(creds.error()), ErrorSource::kDownstream);

  auto other = FromDatasourceData(nlohmann::json::parse(R"({"azureAuthType":"keyvault"})"), {});
  ASSERT_FALSE(other.has_value());
  // An unsupported kind carries no source at all, so SourceInChain yields nullopt rather than some
  // default source.
  EXPECT_EQ(SourceInChain(other.error()), std::nullopt);
}

}  // namespace
}  // namespace kv::azmon::azmoncredentials
