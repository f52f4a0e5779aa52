/*
 * Checks how a data source's JSON and its secure values become one credentials record, and which
 * defaults and cloud apply when settings decide instead. The FromDatasourceData tests are tables
 * passed to runCases, which parses each row's document and compares either the exact error text or
 * the fields of the record. Their error rows pin the order of validation as well as the wording,
 * since a document with several gaps must report the first one. The last test calls
 * GetDefaultCredentials and GetAzureCloud directly with hand-built settings and records.
 */
#include <gtest/gtest.h>

#include <functional>

#include "azure/credentials/default_credentials.h"
#include "azure/credentials/from_datasource_data.h"

namespace kv::azure::credentials {
namespace {

// A row with an empty want_error must supply check, because runCases calls it without testing it
// and an empty std::function throws std::bad_function_call. Error rows can pass nullptr, as check
// is not reached for them.
struct Case {
  std::string name;
  std::string json;
  SecureData secure;
  std::string want_error;  // empty: success, checked by `check`
  std::function<void(const CredentialsPtr&)> check;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Puts the row's name on failures raised here or inside check; the assertions in this loop are
    // shared by all rows and would not tell which one failed.
    SCOPED_TRACE(c.name);
    // The row's document must be valid JSON: parse throws on malformed text before the function
    // under test runs.
    auto creds = FromDatasourceData(nlohmann::json::parse(c.json), c.secure);
    if (!c.want_error.empty()) {
      // A failed ASSERT returns from runCases, so the remaining rows of the table do not run. It
      // comes before error() is read, so a result that holds a value is not asked for its error.
      ASSERT_FALSE(creds.has_value());
      EXPECT_EQ(creds.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(creds.has_value()) << creds.error().Message();
    // An ASSERT inside check returns only from the lambda: it guards that row's later
    // dereferences, and the loop then goes on to the next row.
    c.check(*creds);
  }
}

// Having no credentials is a success that holds a null pointer, so callers must check for null as
// well as for an error. Any other value of the member must be an object with a textual authType.
// Kind names are case-sensitive: the refused "ClientSecret" differs from the accepted
// "clientsecret" only in case.
TEST(FromDatasourceData, MemberAndKindErrors) {
  runCases({
      {"no credentials member", R"({"tenantId":"t"})", {}, "",
       [](const CredentialsPtr& c) { EXPECT_EQ(c, nullptr); }},
      {"null member counts as absent", R"({"azureCredentials":null})", {}, "",
       [](const CredentialsPtr& c) { EXPECT_EQ(c, nullptr); }},
      {"member not an object", R"({"azureCredentials":"msi"})", {},
       "the field 'azureCredentials' should be an object", nullptr},
      {"no kind", R"({"azureCredentials":{}})", {}, "the field 'authType' should be set", nullptr},
      {"kind not text", R"({"azureCredentials":{"authType":3}})", {}, "the field 'authType' should be a string",
       nullptr},
      {"unknown kind", R"({"azureCredentials":{"authType":"ClientSecret"}})", {},
       "the authentication type 'ClientSecret' not supported", nullptr},
  });
}

// The secret is chosen by which key exists, not by which holds text: azureClientSecret set to ""
// beats clientSecret set to "old" and yields "". With neither key the record is still built, with
// an empty secret. The error rows add one member at a time to show the order azureCloud, tenantId,
// clientId.
TEST(FromDatasourceData, ClientSecret) {
  // Holds the members this kind requires, so the rows sharing it differ only in their secure
  // values.
  const std::string full = R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"AzureChinaCloud",
                                "tenantId":"tenant","clientId":"client"}})";
  runCases({
      {"fields and the preferred secret key", full, {{"azureClientSecret", "new"}, {"clientSecret", "old"}}, "",
       [](const CredentialsPtr& c) {
         const auto* s = As<AzureClientSecretCredentials>(c);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->AzureAuthType(), "clientsecret");
         EXPECT_EQ(s->AzureCloud, "AzureChinaCloud");
         EXPECT_EQ(s->TenantId, "tenant");
         EXPECT_EQ(s->ClientId, "client");
         // Both keys are present with different values, so "new" shows which one was read.
         EXPECT_EQ(s->ClientSecret, "new");
         EXPECT_EQ(s->Authority, "");
       }},
      {"an empty preferred key still wins", full, {{"azureClientSecret", ""}, {"clientSecret", "old"}}, "",
       [](const CredentialsPtr& c) { EXPECT_EQ(As<AzureClientSecretCredentials>(c)->ClientSecret, ""); }},
      {"older secret key", full, {{"clientSecret", "old"}}, "",
       [](const CredentialsPtr& c) { EXPECT_EQ(As<AzureClientSecretCredentials>(c)->ClientSecret, "old"); }},
      {"no secret at all", full, {}, "",
       [](const CredentialsPtr& c) { EXPECT_EQ(As<AzureClientSecretCredentials>(c)->ClientSecret, ""); }},
      {"members are checked in order", R"({"azureCredentials":{"authType":"clientsecret"}})", {},
       "the field 'azureCloud' should be set", nullptr},
      {"tenant of the wrong type",
       R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"AzureCloud","tenantId":7}})", {},
       "the field 'tenantId' should be a string", nullptr},
      {"client missing",
       R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"AzureCloud","tenantId":"t"}})", {},
       "the field 'clientId' should be set", nullptr},
      {"on-behalf-of wraps a client-secret record",
       R"({"azureCredentials":{"authType":"clientsecret-obo","azureCloud":"AzureUSGovernment",
           "tenantId":"t","clientId":"c"}})",
       {{"clientSecret", "s"}}, "",
       [](const CredentialsPtr& c) {
         // The wrapper reports its own type name and holds the client-secret record as a member,
         // so cloud and secret sit one level down. The secret arrives under the older key, which
         // shows that the fallback applies here too.
         const auto* o = As<AzureClientSecretOboCredentials>(c);
         ASSERT_NE(o, nullptr);
         EXPECT_EQ(o->AzureAuthType(), "clientsecret-obo");
         EXPECT_EQ(o->ClientSecretCredentials.AzureCloud, "AzureUSGovernment");
         EXPECT_EQ(o->ClientSecretCredentials.ClientSecret, "s");
       }},
  });
}

// Validation goes from the common members to the format, the certificate, and then the secret the
// format needs: a private key for pem, a password for pfx. The empty-format row has no certificate
// either, yet reports the format. An absent, empty or non-text format shares one message, while an
// unknown one such as "PEM" gets another. Empty secure values count as missing here, unlike an
// empty client secret.
TEST(FromDatasourceData, ClientCertificate) {
  // format_member follows clientId directly, so it must bring its own leading comma; an empty
  // string leaves the format out and the JSON still parses.
  const auto doc = [](const std::string& format_member) {
    return R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"AzureCloud","tenantId":"t",
               "clientId":"c")" + format_member + "}}";
  };
  runCases({
      {"format missing", doc(""), {{"clientCertificate", "CERT"}}, "no certificate format provided", nullptr},
      {"format empty", doc(R"(,"certificateFormat":"")"), {}, "no certificate format provided", nullptr},
      {"format not text", doc(R"(,"certificateFormat":1)"), {}, "no certificate format provided", nullptr},
      {"format in upper case", doc(R"(,"certificateFormat":"PEM")"), {{"clientCertificate", "CERT"}},
       "invalid certificate format provided", nullptr},
      {"no certificate", doc(R"(,"certificateFormat":"pem")"), {{"privateKey", "KEY"}}, "no certificate provided",
       nullptr},
      {"empty certificate", doc(R"(,"certificateFormat":"pfx")"), {{"clientCertificate", ""}},
       "no certificate provided", nullptr},
      {"pem without key", doc(R"(,"certificateFormat":"pem")"), {{"clientCertificate", "CERT"}, {"privateKey", ""}},
       "no private key provided", nullptr},
      {"pfx without password", doc(R"(,"certificateFormat":"pfx")"), {{"clientCertificate", "ARCHIVE"}},
       "no password provided", nullptr},
      {"cloud checked before the format", R"({"azureCredentials":{"authType":"clientcertificate"}})", {},
       "the field 'azureCloud' should be set", nullptr},
      {"pem", doc(R"(,"certificateFormat":"pem")"),
       {{"clientCertificate", "CERT"}, {"privateKey", "KEY"}, {"certificatePassword", "ignored"}}, "",
       [](const CredentialsPtr& c) {
         const auto* p = As<AzureClientCertificateCredentials>(c);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->CertificateFormat, "pem");
         EXPECT_EQ(p->ClientCertificate, "CERT");
         EXPECT_EQ(p->PrivateKey, "KEY");
         // The row supplies a password, but a pem record does not take it over.
         EXPECT_EQ(p->CertificatePassword, "");
         EXPECT_EQ(p->TenantId, "t");
       }},
      {"pfx", doc(R"(,"certificateFormat":"pfx")"),
       {{"clientCertificate", "ARCHIVE"}, {"privateKey", "ignored"}, {"certificatePassword", "pw"}}, "",
       [](const CredentialsPtr& c) {
         const auto* p = As<AzureClientCertificateCredentials>(c);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->CertificateFormat, "pfx");
         // The mirror of the pem row: a private key supplied with pfx is dropped.
         EXPECT_EQ(p->PrivateKey, "");
         EXPECT_EQ(p->CertificatePassword, "pw");
       }},
  });
}

// These kinds differ in how strictly they read members. Managed identity reads no clientId,
// workload identity treats its members as optional but still rejects a non-string, and ad-password
// insists on a userId and a password key.
TEST(FromDatasourceData, IdentityKinds) {
  runCases({
      {"managed identity ignores members", R"({"azureCredentials":{"authType":"msi","clientId":"x"}})", {}, "",
       [](const CredentialsPtr& c) {
         const auto* m = As<AzureManagedIdentityCredentials>(c);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->ClientId, "");
       }},
      {"workload identity without members", R"({"azureCredentials":{"authType":"workloadidentity"}})", {}, "",
       [](const CredentialsPtr& c) {
         const auto* w = As<AzureWorkloadIdentityCredentials>(c);
         ASSERT_NE(w, nullptr);
         EXPECT_EQ(w->TenantId, "");
         EXPECT_EQ(w->ClientId, "");
       }},
      {"workload identity with members",
       R"({"azureCredentials":{"authType":"workloadidentity","tenantId":"t","clientId":"c"}})", {}, "",
       [](const CredentialsPtr& c) {
         EXPECT_EQ(As<AzureWorkloadIdentityCredentials>(c)->TenantId, "t");
         EXPECT_EQ(As<AzureWorkloadIdentityCredentials>(c)->ClientId, "c");
       }},
      {"workload identity member of the wrong type",
       R"({"azureCredentials":{"authType":"workloadidentity","clientId":false}})", {},
       "the field 'clientId' should be a string", nullptr},
      {"entra password", R"({"azureCredentials":{"authType":"ad-password","userId":"u","clientId":"c","tenantId":"t"}})",
       {{"password", ""}}, "",
       [](const CredentialsPtr& c) {
         const auto* p = As<AzureEntraPasswordCredentials>(c);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->UserId, "u");
         EXPECT_EQ(p->ClientId, "c");
         // The document gives tenantId "t", yet the record leaves the field empty.
         EXPECT_EQ(p->TenantId, "");
         // Presence of the key is what counts for this password: an empty value is accepted, while
         // the last row, with no key at all, is an error.
         EXPECT_EQ(p->Password, "");
       }},
      {"entra password without user", R"({"azureCredentials":{"authType":"ad-password","clientId":"c"}})",
       {{"password", "p"}}, "the field 'userId' should be set", nullptr},
      {"entra password without password", R"({"azureCredentials":{"authType":"ad-password","userId":"u","clientId":"c"}})",
       {}, "no password provided", nullptr},
  });
}

// The switch decides whether the nested object is looked at. When it is on, the nested object is
// validated like a top-level one and its errors come back without a prefix. A missing nested
// object is reported as a missing authType, whereas an array in its place is reported under its
// own name.
TEST(FromDatasourceData, CurrentUser) {
  runCases({
      {"service credentials disabled are not read",
       R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":false,
           "serviceCredentials":{"authType":"msi"}}})",
       {}, "",
       [](const CredentialsPtr& c) {
         const auto* u = As<AadCurrentUserCredentials>(c);
         ASSERT_NE(u, nullptr);
         EXPECT_FALSE(u->ServiceCredentialsEnabled);
         // The nested msi object is well formed, so null shows that the switch kept it out, not a
         // parse failure.
         EXPECT_EQ(u->ServiceCredentials, nullptr);
       }},
      {"enabled without service credentials",
       R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true}})", {},
       "the field 'authType' should be set", nullptr},
      {"enabled with service credentials",
       R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true,
           "serviceCredentials":{"authType":"clientsecret","azureCloud":"AzureCloud","tenantId":"t","clientId":"c"}}})",
       {{"azureClientSecret", "s"}}, "",
       [](const CredentialsPtr& c) {
         const auto* u = As<AadCurrentUserCredentials>(c);
         ASSERT_NE(u, nullptr);
         EXPECT_TRUE(u->ServiceCredentialsEnabled);
         // The nested record takes its secret from the same secure map, under the same key as a
         // top-level record.
         const auto* inner = As<AzureClientSecretCredentials>(u->ServiceCredentials);
         ASSERT_NE(inner, nullptr);
         EXPECT_EQ(inner->ClientSecret, "s");
       }},
      {"inner errors are returned",
       R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true,
           "serviceCredentials":{"authType":"clientcertificate","azureCloud":"AzureCloud","tenantId":"t",
           "clientId":"c","certificateFormat":"der"}}})",
       {}, "invalid certificate format provided", nullptr},
      {"switch of the wrong type",
       R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":"true"}})", {},
       "the field 'serviceCredentialsEnabled' should be a bool", nullptr},
      {"service credentials of the wrong type",
       R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true,"serviceCredentials":[]}})",
       {}, "the field 'serviceCredentials' should be an object", nullptr},
  });
}

// A kind this system does not know.
struct OtherCredentials : AzureCredentials {
  std::string_view AzureAuthType() const override { return "other"; }
};

TEST(Credentials, DefaultsAndClouds) {
  settings::AzureSettings s;
  // With untouched settings the fallback is a client-secret record that has the public cloud
  // filled in and no client ID.
  auto fallback = GetDefaultCredentials(s);
  ASSERT_NE(As<AzureClientSecretCredentials>(fallback), nullptr);
  EXPECT_EQ(As<AzureClientSecretCredentials>(fallback)->AzureCloud, "AzureCloud");
  EXPECT_EQ(As<AzureClientSecretCredentials>(fallback)->ClientId, "");

  s.Cloud = "AzureChinaCloud";
  EXPECT_EQ(As<AzureClientSecretCredentials>(GetDefaultCredentials(s))->AzureCloud, "AzureChinaCloud");
  // s keeps its values from step to step. Workload identity is on alone here and both switches are
  // on below, which is what shows their precedence.
  s.WorkloadIdentityEnabled = true;
  EXPECT_EQ(GetDefaultCredentials(s)->AzureAuthType(), "workloadidentity");
  s.ManagedIdentityEnabled = true;  // managed identity comes first
  EXPECT_EQ(GetDefaultCredentials(s)->AzureAuthType(), "msi");

  // The clouds set on the records below differ from this one, so a result wrongly taken from the
  // settings would fail.
  settings::AzureSettings gov;
  gov.Cloud = "AzureUSGovernment";
  auto secret = std::make_shared<AzureClientSecretCredentials>();
  secret->AzureCloud = "AzureChinaCloud";
  auto cert = std::make_shared<AzureClientCertificateCredentials>();
  cert->AzureCloud = "Lab";
  auto obo = std::make_shared<AzureClientSecretOboCredentials>();
  obo->ClientSecretCredentials.AzureCloud = "AzureCloud";

  // A record with its own cloud wins over the settings, even with an arbitrary name such as "Lab",
  // and the on-behalf-of kind uses the cloud of its wrapped record. The other kinds take the
  // settings' cloud, or "AzureCloud" when that is unset.
  const std::tuple<CredentialsPtr, settings::AzureSettings, std::string> cases[] = {
      {secret, gov, "AzureChinaCloud"},
      {cert, gov, "Lab"},
      {obo, gov, "AzureCloud"},
      {std::make_shared<AzureManagedIdentityCredentials>(), settings::AzureSettings{}, "AzureCloud"},
      {std::make_shared<AzureManagedIdentityCredentials>(), gov, "AzureUSGovernment"},
      {std::make_shared<AzureWorkloadIdentityCredentials>(), gov, "AzureUSGovernment"},
      {std::make_shared<AadCurrentUserCredentials>(), gov, "AzureUSGovernment"},
      {std::make_shared<AzureEntraPasswordCredentials>(), gov, "AzureUSGovernment"},
  };
  for (const auto& [creds, settings, want] : cases) {
    auto cloud = GetAzureCloud(settings, creds);
    ASSERT_TRUE(cloud.has_value()) << creds->AzureAuthType();
    EXPECT_EQ(*cloud, want) << creds->AzureAuthType();
  }
  // An unknown kind is an error even though gov has a cloud to fall back on, and the message
  // carries the text AzureAuthType returns.
  auto other = GetAzureCloud(gov, std::make_shared<OtherCredentials>());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "the Azure credentials of type 'other' not supported");
}

}  // namespace
}  // namespace kv::azure::credentials
