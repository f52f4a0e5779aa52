/*
 * Gives each test its own fake Azure server, log capture and datasource options, then builds
 * datasources from them and sends them resource calls. SetUp must have run first, because the host
 * context takes its cloud description from the running server. A test can change the options
 * between SetUp and Build, since Build reads them when it is called. After the test the captured
 * lines are searched for the client secret.
 */
#include "tests/support/fake_azure_datasource.h"

#include <cstdlib>

#include "azure/tokens/token_cache.h"
#include "fakeazure/certs.h"
#include "sdk/backend/build_info.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/transport.h"
#include "tests/support/fake_azure_app.h"

namespace kv::test {

namespace http = sdk::httpclient;

std::string ResourceAnswer::Header(const std::string& name) const {
  // The name must match in case, as the map compares keys exactly. A header with an empty list of
  // values counts as absent.
  auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

void FakeAzureDatasourceTest::SetUp() {
  // The clients trust the fake's CA through the standard variable; the
  // user agent names the plugin from its build information.
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(1, "korvane-azure-monitor-datasource", "13.1.0"));

  auto s = StartFakeAzureWithApp(kTenant, kClient, kSecret);
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);
  logs_ = std::make_shared<LogCapture>();
  auto transport = http::Transport::New(http::PlainTransportOptions());
  ASSERT_TRUE(transport);
  options_.logger = sdk::log::Logger(logs_);
  options_.instance.env = base::MapEnv({});
  // Made once per test, not once per Build.
  options_.instance.auth.Tokens.cache = azure::tokens::NewConcurrentTokenCache();
  options_.instance.auth.Tokens.entra.http = (*transport)->AsNext();
}

void FakeAzureDatasourceTest::TearDown() {
  // TearDown also runs when an assertion ended SetUp early, and then there may be no log capture
  // yet.
  if (!logs_) return;
  for (const auto& line : logs_->Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

Context FakeAzureDatasourceTest::HostContext() const {
  // The server describes its cloud under the same name that Settings writes into the credentials;
  // with different names the datasource could not find its cloud.
  return sdk::config::WithKorvaneConfig(
      Context::Background(),
      sdk::config::KorvaneCfg({{"KVAZPL_AZURE_CLOUDS_CONFIG", server_->CustomCloudsJSON(kCloud)}}));
}

sdk::backend::DataSourceInstanceSettings FakeAzureDatasourceTest::Settings(const std::string& extra,
                                                                           const std::string& secret) const {
  sdk::backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "ds-uid-7";
  s.Name = "Azure Monitor (prod)";
  s.Type = "korvane-azure-monitor-datasource";
  // The extra text follows a closed object, so it must be empty or start with a comma.
  s.JSONData = std::string(R"({"azureCredentials":{"authType":"clientsecret","azureCloud":")") + kCloud +
               R"(","tenantId":")" + kTenant + R"(","clientId":")" + kClient + R"("})" + extra + "}";
  s.DecryptedSecureJSONData = {{"azureClientSecret", secret}};
  return s;
}

// Returns null after recording a failure, so a caller that goes on must check the pointer. EXPECT
// is used because ASSERT returns without a value and can not stand in a function that returns one.
std::shared_ptr<azmon::DataSource> FakeAzureDatasourceTest::Build(const std::string& extra,
                                                                  const std::string& secret) {
  auto inst = azmon::NewDatasourceFactory(options_)(HostContext(), Settings(extra, secret));
  EXPECT_TRUE(inst) << inst.error().Message();
  if (!inst) return nullptr;
  auto ds = std::dynamic_pointer_cast<azmon::DataSource>(*inst);
  EXPECT_TRUE(ds) << "the factory built something else";
  return ds;
}

ResourceAnswer FakeAzureDatasourceTest::CallResource(azmon::DataSource& ds, const std::string& method,
                                                     const std::string& target, const std::string& body,
                                                     const std::map<std::string, std::vector<std::string>>& headers) {
  sdk::backend::CallResourceRequest call;
  call.Method = method;
  // Splits the target at the first question mark. "/a/b?x=1" gives the path "a/b" and a URL that
  // ends in "/resources/a/b?x=1". Leading slashes are removed before the URL is built, so it gets
  // no double slash. Without a query the whole target is the path.
  const size_t q = target.find('?');
  call.Path = target.substr(0, q);
  while (call.Path.starts_with('/')) call.Path.erase(0, 1);
  call.URL = "/api/datasources/uid/ds-uid-7/resources/" + call.Path +
             (q == std::string::npos ? std::string() : target.substr(q));
  call.Body = body;
  call.Headers = headers;
  ResourceAnswer out;
  // The callback may run several times for one call. Status and headers are taken from the first
  // message only, while the bodies are joined in order of arrival.
  auto st = ds.CallResource(HostContext(), call, [&](const sdk::backend::CallResourceResponse& r) {
    if (out.messages++ == 0) {
      out.status = r.Status;
      out.headers = r.Headers;
    }
    out.body += r.Body;
    return Status();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

}  // namespace kv::test
