// Identical requests of one datasource's client are merged only when the
// datasource uses service credentials: with the signed-in user's own
// credentials each viewer's request goes to Azure with that user's token.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "azure/tokens/token_cache.h"
#include "azure/tokens/user_context.h"
#include "azure/settings/read_settings.h"
#include "azure/traffic/request_merging.h"
#include "azuremonitor/http_client.h"
#include "azuremonitor/route_names.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/transport.h"

namespace kv::azmon {
namespace {

using namespace std::chrono_literals;
namespace http = sdk::httpclient;
namespace cred = azure::credentials;

constexpr char kTenant[] = "tenant-merge";
constexpr char kClient[] = "client-merge";
constexpr char kSecret[] = "Merge-Secr3t-Value";
constexpr char kHostApp[] = "korvane-app";
constexpr char kHostSecret[] = "user-endpoint-secret";
constexpr char kPath[] = "/subscriptions/s1/resources";
// Serves both as the number of threads started and as the total that the held answer waits for, so
// the two cannot drift apart.
constexpr int kViewers = 50;

// The variable exists to run its initializer before the test body, so the fake's certificate
// authority is in the environment before a client makes its first TLS connection. The final
// argument of 1 overwrites a value that is already set.
const bool kTrustFakeCA = [] {
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

// Reads the counter for one datasource UID and the Azure Monitor route. Each case uses its own
// UID, so one case's merges never show up in the other's count.
double merged(const std::string& uid) {
  return azure::traffic::MergedRequestsCounter().WithLabelValues({uid, kAzureMonitor}).Value();
}

TEST(RequestMergingByCredentials, OnlyServiceCredentialsAreMerged) {
  // Unmerged, every viewer holds a connection (and a worker) of the fake.
  fakeazure::Server::Options o;
  // That is 108 workers for 50 viewers. With fewer workers than viewers, held requests could
  // occupy them all and keep the remaining ones from arriving.
  o.worker_threads = 2 * kViewers + 8;
  auto s = fakeazure::Server::Start(o);
  ASSERT_TRUE(s) << s.error().Message();
  auto& server = **s;
  server.entra().AddApp({kTenant, kClient, kSecret, "", {}});
  server.entra().SetUserTokenEndpoint({kHostApp, kHostSecret, "", "", 3600});
  server.Route("GET", kPath, [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, R"({"value":[]})"); });
  const Context host = sdk::config::WithKorvaneConfig(
      Context::Background(), sdk::config::KorvaneCfg({
                                 {"KVAZPL_USER_IDENTITY_ENABLED", "true"},
                                 {"KVAZPL_USER_IDENTITY_TOKEN_URL", server.BaseURL() + fakeazure::kUserTokenPath},
                                 {"KVAZPL_USER_IDENTITY_CLIENT_ID", kHostApp},
                                 {"KVAZPL_USER_IDENTITY_CLIENT_SECRET", kHostSecret},
                             }));
  auto secret = std::make_shared<cred::AzureClientSecretCredentials>();
  secret->AzureCloud = azure::settings::kAzurePublic;
  // Points token requests at the fake server instead of the public sign-in endpoint.
  secret->Authority = server.BaseURL() + "/";
  secret->TenantId = kTenant;
  secret->ClientId = kClient;
  secret->ClientSecret = kSecret;
  auto user = std::make_shared<cred::AadCurrentUserCredentials>();
  // All viewers are the same user with the same token, so requests stay separate because of the
  // kind of credentials and not because their tokens differ.
  azure::tokens::CurrentUserContext alice{sdk::backend::User{"alice", "", "", ""}, "alice-id-token", "", ""};

  struct Case {
    std::string name;
    cred::CredentialsPtr credentials;
    Context ctx;
    size_t want_requests;
    double want_merged;
  };
  // In both rows the requests sent and the requests merged add up to 50: 1 + 49 for the client
  // secret and 50 + 0 for the current user.
  const std::vector<Case> cases = {
      {"client secret", secret, host, 1, kViewers - 1},
      {"current user", user, azure::tokens::WithCurrentUser(host, alice), kViewers, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by both cases, so its recorded requests are dropped before they are
    // counted again.
    server.ClearRequests();
    const std::string uid = "merge-" + c.name;
    // Azure holds its answers until every viewer either waits for another's
    // request or has sent its own.
    fakeazure::Fault hold;
    // Without the hold, a quick answer could complete before later viewers arrive, and they would
    // then send requests of their own. With merging, the one request is released at 49 + 1;
    // without it, at 0 + 50.
    hold.before_answer = [&] {
      // The 20 second limit turns a broken merge into a failed count below instead of a hang.
      for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (merged(uid) + static_cast<double>(server.RequestsTo(kPath).size()) >= kViewers) return;
        std::this_thread::sleep_for(2ms);
      }
    };
    // The previous case's hook refers to that iteration's uid, which no longer exists, so it must
    // be removed before new requests arrive.
    server.ClearScripts();
    server.Script(kPath, hold);

    auto [azure_settings, found] = azure::settings::ReadFromContext(c.ctx);
    ASSERT_TRUE(found);
    auto transport = http::Transport::New(http::PlainTransportOptions());
    ASSERT_TRUE(transport);
    ClientAuthOptions auth;
    // A new cache for each case keeps tokens from carrying over.
    auth.Tokens.cache = azure::tokens::NewConcurrentTokenCache();
    auth.Tokens.entra.http = (*transport)->AsNext();
    auth.Tokens.user_token_http = (*transport)->AsNext();
    AzRoute route;
    route.Scopes = {server.ServiceURL("management") + "/.default"};
    DatasourceInfo info;
    info.Credentials = c.credentials;
    sdk::backend::DataSourceInstanceSettings settings;
    settings.UID = uid;
    settings.Type = "korvane-azure-monitor-datasource";
    // The UID in settings and the route name passed here are the labels that merged() looks up, so
    // they have to match.
    auto client = newHTTPClient(c.ctx, route, info, settings, azure_settings, *http::NewProvider(), auth, kAzureMonitor);
    ASSERT_TRUE(client) << client.error().Message();

    // Each thread writes only its own slot, and the vector has its full size before they start, so
    // no lock is needed.
    std::vector<std::string> errors(kViewers);
    std::vector<std::thread> viewers;
    for (int i = 0; i < kViewers; ++i) {
      // The index is captured by value because the loop changes it. The rest is captured by
      // reference, which holds because the threads are joined before those locals go away.
      viewers.emplace_back([&, i] {
        http::Request req;
        // Every viewer asks for the same URL, which makes the requests identical and so candidates
        // for merging.
        req.url = server.BaseURL() + kPath + "?api-version=2022-12-01";
        auto resp = (*client)->Do(c.ctx, req);
        if (!resp) errors[i] = resp.error().Message();
        else if (resp->status != 200) errors[i] = resp->Status();
      });
    }
    // Joining comes first so that the errors and both counts are final when they are read.
    for (auto& v : viewers) v.join();
    for (int i = 0; i < kViewers; ++i) EXPECT_EQ(errors[i], "") << "viewer " << i;
    EXPECT_EQ(server.RequestsTo(kPath).size(), c.want_requests);
    EXPECT_EQ(merged(uid), c.want_merged);
  }
}

}  // namespace
}  // namespace kv::azmon
