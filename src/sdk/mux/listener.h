#pragma once
// The accepting side of multiplexed connections on a Unix socket: every
// connection is a session, and every stream the peer opens in it is bridged
// to a fresh connection to a local backend socket (the gRPC server), so that
// the backend sees one ordinary connection per stream.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sdk/mux/session.h"

namespace kv::sdk::mux {

class Listener {
 public:
  // Listens on `socket_path`; streams go to the Unix socket `backend_path`.
  static Result<std::unique_ptr<Listener>> Start(const std::string& socket_path, std::string backend_path,
                                                 SessionOptions opts = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, ends every session (go-away first) and removes the socket file.
  void Close();

 private:
  Listener() = default;
  void acceptLoop();

  std::string socket_path_;
  std::string backend_path_;
  SessionOptions opts_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// A connection to the Unix socket at `path`, or -1.
int DialUnix(const std::string& path);
// A listening Unix socket at `path`, or an error ("listen unix <path>: ...").
Result<int> ListenUnix(const std::string& path);

}  // namespace kv::sdk::mux
