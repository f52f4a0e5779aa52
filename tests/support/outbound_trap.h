#pragma once
// A stand-in for the outside world: a loopback listener that the plugin is
// told to use as its HTTP and HTTPS proxy. Loopback names bypass a proxy, so
// whatever reaches the trap was meant for some other host; it is refused,
// never forwarded, and its target is kept for the test to fail on.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class OutboundTrap {
 public:
  OutboundTrap();
  ~OutboundTrap();
  OutboundTrap(const OutboundTrap&) = delete;
  OutboundTrap& operator=(const OutboundTrap&) = delete;

  // "http://127.0.0.1:<port>"; empty when the listener could not start.
  std::string URL() const;
  // HTTPS_PROXY, HTTP_PROXY (and their lower-case forms) at the trap, for
  // the environment of the process under test.
  std::map<std::string, std::string> ProxyEnvironment() const;
  // The request line of every connection caught, such as
  // "CONNECT management.azure.com:443 HTTP/1.1".
  std::vector<std::string> Caught() const;

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> caught_;
  std::thread thread_;
};

}  // namespace kv::test
