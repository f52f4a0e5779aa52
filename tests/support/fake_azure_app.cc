/*
 * Starts a fake Azure server with one registered app, and builds a datasource instance that signs
 * in as that app. The instance comes from the plugin's own settings factory, fed with host-style
 * settings, so parsing and credential handling are exercised too. Tenant, client ID and secret
 * must match in both steps for sign-in to work.
 */
#include "tests/support/fake_azure_app.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "azure/tokens/token_cache.h"
#include "azuremonitor/instance_settings.h"
#include "base/env.h"
#include "fakeazure/entra.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/transport.h"

namespace kv::test {

namespace http = sdk::httpclient;

Result<std::unique_ptr<fakeazure::Server>> StartFakeAzureWithApp(const std::string& tenant,
                                                                const std::string& client_id,
                                                                const std::string& secret,
                                                                fakeazure::Server::Options options) {
  // Overwrites whatever the caller put there.
  options.service_domain = "azure.localhost";
  auto server = fakeazure::Server::Start(std::move(options));
  if (!server) return Fail(server.error());
  (*server)->entra().AddApp({tenant, client_id, secret, "", {}});
  return std::move(*server);
}

Result<azmon::types::DatasourceInfo> FakeAppDatasourceInfo(const Context& host_ctx, const FakeAppDatasource& d,
                                                           sdk::log::Logger logger) {
  auto transport = http::Transport::New(http::PlainTransportOptions());
  if (!transport) return Fail(transport.error());
  azmon::InstanceSettingsOptions opts;
  // An empty environment keeps variables of the test machine out of the instance.
  opts.env = base::MapEnv({});
  opts.auth.Tokens.cache = azure::tokens::NewConcurrentTokenCache();
  opts.auth.Tokens.entra.http = (*transport)->AsNext();
  auto factory =
      azmon::NewInstanceSettings(http::NewProvider(), std::vector<std::string>{d.service}, std::move(logger), opts);
  sdk::backend::DataSourceInstanceSettings s;
  s.ID = d.id;
  s.UID = d.uid;
  s.Name = d.name;
  s.Type = "korvane-azure-monitor-datasource";
  // The JSON is joined as plain text without escaping, so values must not contain quotes or
  // backslashes, and extra_json must bring its own leading comma.
  s.JSONData = R"({"azureCredentials":{"authType":"clientsecret","azureCloud":")" + d.cloud + R"(","tenantId":")" +
               d.tenant + R"(","clientId":")" + d.client_id + R"("})" + d.extra_json + "}";
  // The secret travels apart from the JSON, under the key for decrypted values.
  s.DecryptedSecureJSONData = {{"azureClientSecret", d.secret}};
  return factory(host_ctx, s);
}

azmon::types::DatasourceInfo ExpectFakeAppDatasourceInfo(const Context& host_ctx, const FakeAppDatasource& d,
                                                         sdk::log::Logger logger) {
  auto info = FakeAppDatasourceInfo(host_ctx, d, std::move(logger));
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(info) << info.error().Message();
  return info ? std::move(*info) : azmon::types::DatasourceInfo{};
}

}  // namespace kv::test
