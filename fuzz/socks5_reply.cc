// The replies of a SOCKS5 proxy to the dialer of the host's secure proxy:
// the method choice, the user name and password verdict, and the CONNECT
// reply with its bound address. The dial succeeds only on a whole, positive
// exchange; anything else fails cleanly with its metric code, within the
// dial's time limit.
//
// Input: one byte choosing whether the dialer has credentials, then the
// proxy's bytes; the proxy closes the connection after them.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fuzz_support.h"
#include "sdk/httpclient/secure_socks_dialer.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Broken("socketpair failed");
  // The proxy's side: everything it says, then the end of the stream. The
  // dialer's own messages stay unread in the socket buffer.
  const std::string_view replies = fuzz::Text(data + 1, size - 1);
  if (!replies.empty() &&
      ::send(fds[1], replies.data(), replies.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(replies.size())) {
    fuzz::Broken("the replies do not fit the socket buffer");
  }
  ::shutdown(fds[1], SHUT_WR);

  const bool with_auth = data[0] & 1;
  const auto out = sdk::httpclient::Socks5Connect(Context::Background(), fds[0], std::chrono::seconds(5),
                                                  with_auth ? "user" : "", with_auth ? "Proxy-Passw0rd" : "",
                                                  "management.localhost", "443");
  ::close(fds[0]);
  ::close(fds[1]);
  if (out.code == "0") {
    fuzz::Check(!out.error, "a successful dial carries an error", out.error.Message());
    // The smallest positive exchange: the method choice and a CONNECT reply
    // with an empty host name.
    fuzz::Check(replies.size() >= 2 + 7, "a dial succeeds on a partial exchange");
  } else {
    fuzz::Check(static_cast<bool>(out.error), "a failed dial has no error", out.code);
    fuzz::Check(out.error.Message().find("Proxy-Passw0rd") == std::string::npos, "a dial error carries the password");
  }
  return 0;
}
