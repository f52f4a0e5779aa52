// Clients of a datasource behind the host's secure SOCKS proxy: TLS with a
// client certificate to the proxy, SOCKS5 through it, and TLS to the server
// end to end, so the proxy relays bytes it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakeazure/certs.h"
#include "fakeazure/secure_socks_proxy.h"
#include "fakeazure/server.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/secure_socks_dialer.h"
#include "sdk/metrics/registry.h"

namespace kv::sdk::httpclient {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The tests search the relayed bytes for the literals "secret-bearer-token" and
// "only-the-client-may-read-this", not for these constants. If a value changes here and its
// literal does not, the not-found checks still pass but prove nothing.
constexpr char kToken[] = "eyJ0eXAi.secret-bearer-token.sig";
constexpr char kAnswer[] = R"({"value":"only-the-client-may-read-this"})";

// Each test gets its own HTTPS server, while the two client certificates are shared by the suite.
// host_cert_ is the identity the proxy accepts by default; stranger_cert_ is a well-formed one
// that stands for a wrong CA or a wrong key.
class SecureSocksProxyTest : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed ASSERT returns at once, which leaves the pointers
  // not yet set at null.
  static void SetUpTestSuite() {
    auto host = fakeazure::MakeClientCertificate("korvane-host", "");
    ASSERT_TRUE(host) << host.error().Message();
    host_cert_ = new fakeazure::ClientCertificate(*host);
    auto stranger = fakeazure::MakeClientCertificate("stranger", "");
    ASSERT_TRUE(stranger) << stranger.error().Message();
    stranger_cert_ = new fakeazure::ClientCertificate(*stranger);
  }

  // A new server per test means RequestsTo("/data") holds only what that test sent.
  void SetUp() override {
    auto s = fakeazure::Server::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Route("GET", "/data", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, kAnswer); });
  }

  // Fills in only what a case left empty, so a case can pass another client CA and keep it.
  // Username and password are set as a pair: a password given without a username is overwritten.
  // On failure it records a non-fatal error and returns null, because ASSERT cannot be used in a
  // function that returns a value; callers assert the pointer.
  std::unique_ptr<fakeazure::SecureSocksProxy> StartProxy(fakeazure::SecureSocksProxy::Options o = {}) {
    if (o.client_ca_pem.empty()) o.client_ca_pem = host_cert_->cert_pem;
    if (o.username.empty()) {
      o.username = "ds-uid";
      o.password = "proxy-pw";
    }
    auto p = fakeazure::SecureSocksProxy::Start(std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // Builds options that match StartProxy's defaults: same credentials, and a client certificate
  // the proxy trusts. Tests then spoil one field at a time, so a failure can be put down to that
  // field.
  ProxyOptions ProxyTo(const std::string& address) const {
    ProxyOptions p;
    p.Enabled = true;
    p.ClientCfg.ClientCertVal = host_cert_->cert_pem;
    p.ClientCfg.ClientKeyVal = host_cert_->key_pem;
    p.ClientCfg.RootCAsVals = {fakeazure::SharedTestCA().ca_pem};
    p.ClientCfg.ProxyAddress = address;
    // The name the proxy's certificate is checked against; the case that sets "proxy.example"
    // fails verification.
    p.ClientCfg.ServerName = "localhost";
    p.Username = "ds-uid";
    p.Password = "proxy-pw";
    return p;
  }

  // Two separate trust settings meet here: o.TLS covers the server at the far end of the tunnel,
  // and the RootCAsVals inside the proxy options cover the proxy. The labels have to agree with
  // the key in DialCount, or its counts stay at 0.
  Result<ClientPtr> ClientThrough(ProxyOptions proxy) const {
    Options o;
    o.ProxyOptions = std::move(proxy);
    o.TLS = TLSOptions{.CACertificate = server_->CAPem()};
    o.Labels = {{"datasource_name", "socks-ds"}, {"datasource_uid", "ds-uid"}, {"datasource_type", "socks_type"}};
    return NewProvider()->New(o);
  }

  Result<Response> Get(const ClientPtr& client) const {
    Request req;
    req.url = server_->BaseURL() + "/data";
    req.header.Set("Authorization", std::string("Bearer ") + kToken);
    return client->Do(Context::Background(), req);
  }

  // Reads one series out of the metrics text: -1 when gathering fails, 0 when the series does not
  // exist yet. The registry outlives a single test, so callers compare a value from before with
  // one from after.
  static double DialCount(const std::string& code) {
    auto text = metrics::Registry::Default().Gather();
    if (!text) return -1;
    // The trailing space is part of the key, so the number starts right behind the match: a line
    // ending in `datasource_type="socks_type"} 3` gives 3. The labels must stand in the order the
    // registry prints them.
    const std::string key = "korvane_secure_socks_requests_duration_count{code=\"" + code +
                            "\",datasource=\"socks-ds\",datasource_type=\"socks_type\"} ";
    const size_t at = text->find(key);
    return at == std::string::npos ? 0 : std::stod(text->substr(at + key.size()));
  }

  static inline fakeazure::ClientCertificate* host_cert_ = nullptr;
  static inline fakeazure::ClientCertificate* stranger_cert_ = nullptr;
  std::unique_ptr<fakeazure::Server> server_;
};

TEST_F(SecureSocksProxyTest, RequestsTravelThroughTheProxyEncryptedEndToEnd) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto client = ClientThrough(ProxyTo(proxy->Address()));
  ASSERT_TRUE(client) << client.error().Message();
  const double dials_before = DialCount("0");

  // Two requests are needed to tell a kept connection from one dialled per request.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(*client);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kAnswer);
  }

  // The server got both requests with the token, over one kept connection.
  const auto got = server_->RequestsTo("/data");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.Get("Authorization"), std::string("Bearer ") + kToken);
  // An equal peer port on both requests means they came over the same connection.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);

  const auto tunnels = proxy->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  const auto& t = tunnels[0];
  // The target holds the host name, so it is passed to the proxy without being resolved first.
  EXPECT_EQ(t.target, "localhost:" + std::to_string(server_->Port()));
  EXPECT_EQ(t.username, "ds-uid");
  EXPECT_EQ(t.password, "proxy-pw");
  EXPECT_THAT(t.client_subject, HasSubstr("CN=korvane-host"));
  // What the proxy relayed is TLS it cannot read: neither the token nor the
  // answer appear in it.
  EXPECT_GT(t.upstream.size(), 100u);
  // The size checks keep the searches below from passing on an empty recording.
  EXPECT_GT(t.downstream.size(), 100u);
  EXPECT_EQ(t.upstream.find("secret-bearer-token"), std::string::npos);
  EXPECT_EQ(t.upstream.find("Authorization"), std::string::npos);
  EXPECT_EQ(t.downstream.find("only-the-client-may-read-this"), std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(t.upstream[0]), 0x16) << "a TLS handshake record opens the tunnel";

  // Two requests but one tunnel, so the dial count rises by 1, not 2.
  EXPECT_EQ(DialCount("0"), dials_before + 1);
}

TEST_F(SecureSocksProxyTest, PlainProxyWhenTheHostAllowsInsecureConnections) {
  auto proxy = StartProxy({.plain = true});
  ASSERT_TRUE(proxy);
  ProxyOptions p = ProxyTo(proxy->Address());
  p.ClientCfg.AllowInsecure = true;
  // The same kind of text makes the dialer fail in DialerRefusesWhatItCannotUse. That the client
  // can be built here shows the roots are skipped under AllowInsecure.
  p.ClientCfg.RootCAsVals = {"not read when the proxy is reached in plain TCP"};
  auto client = ClientThrough(p);
  ASSERT_TRUE(client) << client.error().Message();
  auto r = Get(*client);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, kAnswer);
  ASSERT_EQ(proxy->Tunnels().size(), 1u);
  // Only the hop to the proxy is plain; the TLS session with the server still hides the token from
  // it.
  EXPECT_EQ(proxy->Tunnels()[0].upstream.find("secret-bearer-token"), std::string::npos);
}

TEST_F(SecureSocksProxyTest, DialFailuresNameTheProxyAndSendNothing) {
  // A port with nothing behind it.
  const int closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound but never listens, so the kernel refuses connections to it. Keeping it
  // open until the end of the test reserves the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(closed_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A proxy that takes the connection and never answers.
  const int silent_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // After getsockname, addr holds the first socket's port. Without the reset to 0 this bind would
  // ask for a port already in use.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(silent_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With listen but no accept, the kernel completes the TCP connection itself, so the client
  // connects and then waits for a TLS answer that does not come.
  ASSERT_EQ(::listen(silent_fd, 4), 0);
  ASSERT_EQ(::getsockname(silent_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name;
    fakeazure::SecureSocksProxy::Options proxy;  // unused when `address` is set
    std::string address;
    std::function<void(ProxyOptions&)> tweak;
    std::string want;
    std::string code;  // the dial metric's code
  };
  // The cases fail at successive stages: TCP connect, TLS, SOCKS login, SOCKS connect. Only the
  // last has a reply code from the proxy, and that code becomes the metric label: reply 5,
  // connection refused in SOCKS5, is counted under "5".
  const std::vector<Case> cases = {
      {"client certificate not trusted by the proxy", {.client_ca_pem = stranger_cert_->cert_pem}, "", {},
       "tls: tlsv1 alert unknown ca", "dial_error"},
      {"proxy certificate not trusted", {}, "",
       [](ProxyOptions& p) { p.ClientCfg.RootCAsVals = {stranger_cert_->cert_pem}; },
       "tls: failed to verify certificate: ", "dial_error"},
      {"proxy certificate for another name", {}, "", [](ProxyOptions& p) { p.ClientCfg.ServerName = "proxy.example"; },
       "tls: failed to verify certificate: ", "dial_error"},
      {"wrong password", {}, "", [](ProxyOptions& p) { p.Password = "guess"; },
       "username/password authentication failed", "auth_failed"},
      {"target refused by the proxy", {.reply_code = 5}, "", {}, "unknown error connection refused", "5"},
      {"nothing listening", {}, closed, {}, "connect: Connection refused", "dial_error"},
      {"proxy never answers", {}, silent, [](ProxyOptions& p) { p.Timeout = 1s; }, "i/o timeout", "dial_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the proxy lives through the request below; it is stopped at
    // the end of each turn.
    std::unique_ptr<fakeazure::SecureSocksProxy> proxy;
    std::string address = c.address;
    if (address.empty()) {
      proxy = StartProxy(c.proxy);
      ASSERT_TRUE(proxy);
      address = proxy->Address();
    }
    ProxyOptions p = ProxyTo(address);
    if (c.tweak) c.tweak(p);
    auto client = ClientThrough(p);
    // Building the client succeeds even with nothing listening, since the dial happens only when a
    // request is sent.
    ASSERT_TRUE(client) << client.error().Message();
    const double before = DialCount(c.code);
    auto r = Get(*client);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("socks connect tcp " + address + "->localhost:" +
                                               std::to_string(server_->Port()) + ": "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(r.error().Message().find(kToken), std::string::npos);
    EXPECT_EQ(DialCount(c.code), before + 1);
  }
  ::close(closed_fd);
  ::close(silent_fd);
  // Covers all the cases together: none of the failed dials let a request reach the server.
  EXPECT_TRUE(server_->RequestsTo("/data").empty());
}

TEST_F(SecureSocksProxyTest, DialerRefusesWhatItCannotUse) {
  // The address only has to be well formed, because the options are rejected before a connection
  // matters.
  ProxyOptions off = ProxyTo("127.0.0.1:1");
  off.Enabled = false;
  auto not_enabled = NewSecureSocksDialer(off, {});
  ASSERT_FALSE(not_enabled);
  EXPECT_EQ(not_enabled.error().Message(), "proxy not enabled");
  // The client build reports the same.
  auto client = ClientThrough(off);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "proxy not enabled");

  struct Case {
    std::string name;
    std::function<void(ProxyOptions&)> tweak;
    std::string want;
  };
  // Each case changes ProxyTo's working options in one respect. The missing root CA file is
  // reported although RootCAsVals is still set, so inline roots do not stop the files from being
  // read.
  const std::vector<Case> cases = {
      {"root CA text without a certificate", [](ProxyOptions& p) { p.ClientCfg.RootCAsVals = {"no pem here"}; },
       "secure socks proxy: failed to parse the root CA certificate"},
      {"root CA file missing", [](ProxyOptions& p) { p.ClientCfg.RootCAs = {"/nonexistent/ca.pem"}; },
       "reading the secure socks proxy root CA certificate: "},
      {"client key of another certificate",
       [](ProxyOptions& p) { p.ClientCfg.ClientKeyVal = stranger_cert_->key_pem; },
       "secure socks proxy: the client key does not match the client certificate"},
      {"client certificate file missing",
       [](ProxyOptions& p) {
         // The inline certificate is cleared so that the path is the only source left.
         p.ClientCfg.ClientCertVal.clear();
         p.ClientCfg.ClientCert = "/nonexistent/cert.pem";
       },
       "reading the secure socks proxy client certificate: "},
      {"address without a port", [](ProxyOptions& p) { p.ClientCfg.ProxyAddress = "proxy.local"; },
       "secure socks proxy: invalid proxy address \"proxy.local\", want host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyOptions p = ProxyTo("127.0.0.1:1");
    c.tweak(p);
    auto d = NewSecureSocksDialer(p, {});
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace kv::sdk::httpclient
