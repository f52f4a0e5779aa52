#pragma once
// The host's side of multiplexed connections: one connection to the
// plugin's socket, and a private local socket where every connection that a
// gRPC channel makes becomes one stream of that connection.
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "sdk/mux/session.h"

namespace hostsim {

class MuxBridge {
 public:
  static kv::Result<std::unique_ptr<MuxBridge>> Start(const std::string& plugin_socket);
  ~MuxBridge();

  // Where gRPC channels connect ("unix:<path>").
  std::string Target() const { return "unix:" + local_path_; }
  kv::sdk::mux::Session& session() { return *session_; }

 private:
  MuxBridge() = default;
  std::string dir_;
  std::string local_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<kv::sdk::mux::Session> session_;
  std::thread thread_;
};

}  // namespace hostsim
