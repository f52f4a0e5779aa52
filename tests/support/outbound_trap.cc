/*
 * Listens on a loopback port and poses as an HTTP proxy, so that requests which should not leave
 * the test are caught and refused. A background thread takes one connection at a time, reads its
 * request line, answers 403 and records the line. If the socket can not be set up, no thread
 * starts and the URL is empty.
 */
#include "tests/support/outbound_trap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::test {

OutboundTrap::OutboundTrap() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the system picks one and getsockname reads it back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

OutboundTrap::~OutboundTrap() {
  // The thread must be joined before the socket is closed, as it still polls the descriptor until
  // it sees the flag.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string OutboundTrap::URL() const { return port_ ? "http://127.0.0.1:" + std::to_string(port_) : ""; }

std::map<std::string, std::string> OutboundTrap::ProxyEnvironment() const {
  const std::string url = URL();
  // Both spellings are given because clients differ in which they read.
  return {{"HTTPS_PROXY", url}, {"https_proxy", url}, {"HTTP_PROXY", url}, {"http_proxy", url},
          {"NO_PROXY", ""}, {"no_proxy", ""}};
}

std::vector<std::string> OutboundTrap::Caught() const {
  std::lock_guard lock(mu_);
  return caught_;
}

void OutboundTrap::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice a stop soon even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The request line, read for a short while at most; then refused.
    std::string line;
    char ch;
    pollfd cp{c, POLLIN, 0};
    // A client that stalls for a second or sends 1024 characters without a newline ends the read.
    // For HTTPS the line looks like "CONNECT host:443 HTTP/1.1", which shows the intended target.
    while (line.size() < 1024 && ::poll(&cp, 1, 1000) > 0 && ::read(c, &ch, 1) == 1 && ch != '\n') {
      if (ch != '\r') line += ch;
    }
    static constexpr char kRefusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, kRefusal, sizeof kRefusal - 1);
    ::close(c);
    std::lock_guard lock(mu_);
    caught_.push_back(line.empty() ? "(a connection that sent nothing)" : line);
  }
}

}  // namespace kv::test
