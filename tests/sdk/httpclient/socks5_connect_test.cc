// The SOCKS5 exchange of the secure proxy's dialer against scripted proxy
// replies: what it sends, and the code and error each reply ends with.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/httpclient/secure_socks_dialer.h"

namespace kv::sdk::httpclient {
namespace {

// What one run yields: the dialer's verdict and the bytes it wrote, so that a test can check
// either side of the exchange.
struct Exchange {
  Socks5Outcome outcome;
  std::string sent;
};

// The proxy says `replies` and closes; returns what the dialer sent.
Exchange run(const std::string& replies, const std::string& user, const std::string& host) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The whole script goes into the socket buffer before the dialer starts, so no second thread is
  // needed. With the write side then shut down, a dialer that reads past the script meets end of
  // file instead of waiting.
  EXPECT_EQ(::send(fds[1], replies.data(), replies.size(), MSG_NOSIGNAL), static_cast<ssize_t>(replies.size()));
  ::shutdown(fds[1], SHUT_WR);
  Exchange e;
  e.outcome = Socks5Connect(Context::Background(), fds[0], std::chrono::seconds(5), user, user.empty() ? "" : "pw",
                            host, "443");
  ::close(fds[0]);
  char buf[1024];
  // Ends once everything is drained, since fds[0] is already closed and recv then returns 0.
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) e.sent.append(buf, static_cast<size_t>(n));
  ::close(fds[1]);
  return e;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  // Appending one char at a time keeps zero bytes and turns 0xff into the single byte the wire
  // carries.
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Socks5Connect, RepliesAndTheirOutcomes) {
  struct Case {
    std::string name, replies, user, code, error;
  };
  const std::string ok_ipv4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  const std::vector<Case> cases = {
      {"no authentication, IPv4 bound address", bytes({5, 0}) + ok_ipv4, "", "0", ""},
      {"user and password accepted, host name bound address",
       bytes({5, 2, 1, 0, 5, 0, 0, 3, 4}) + "host" + bytes({1, 187}), "u", "0", ""},
      {"password refused", bytes({5, 2, 1, 1}), "u", "auth_failed", "username/password authentication failed"},
      {"no acceptable method", bytes({5, 0xff}), "", "auth_failed", "no acceptable authentication methods"},
      {"connection refused by the target", bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "", "5",
       "unknown error connection refused"},
      {"unknown address type", bytes({5, 0, 5, 0, 0, 9}), "", "dial_error", "unknown address type 9"},
      {"reply cut inside the bound address", bytes({5, 0, 5, 0, 0, 4, 1, 2}), "", "dial_error", "unexpected EOF"},
      {"not SOCKS5", bytes({4, 0}), "", "dial_error", "unexpected protocol version 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = run(c.replies, c.user, "management.localhost");
    EXPECT_EQ(e.outcome.code, c.code);
    EXPECT_EQ(e.outcome.error ? e.outcome.error.Message() : "", c.error);
  }
}

TEST(Socks5Connect, ConnectNamesTheHostForTheProxyToResolve) {
  const Exchange e = run(bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), "", "api.localhost");
  ASSERT_EQ(e.outcome.code, "0");
  // The greeting offers one method, 0. The request then carries address type 3 and 13, the length
  // of "api.localhost", so the name travels unresolved; the port is 1 * 256 + 187 = 443.
  EXPECT_EQ(e.sent, bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 13}) + "api.localhost" + bytes({1, 187}));
}

}  // namespace
}  // namespace kv::sdk::httpclient
