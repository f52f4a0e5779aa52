#pragma once
// One multiplexed connection: many byte streams over one socket, each
// bridged to a local socket. The side that dialed the connection opens
// streams with odd IDs, the side that accepted it with even ones. Every
// stream has its own flow-control window in each direction, credited back
// as the receiver passes data on, so one slow stream never stalls the
// others and no buffer grows beyond its window. Pings keep the connection
// alive; a go-away announces its end.
//
// All work happens on one thread per session that polls the connection and
// the local sockets; the public calls only hand requests to it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kv::sdk::mux {

enum class Role {
  kClient,  // dialed the connection: odd stream IDs
  kServer,  // accepted it: even stream IDs
};

struct SessionOptions {
  Role role = Role::kServer;
  // For each stream the peer opens: a connected local socket to bridge it
  // to (the session takes it), or -1 to refuse the stream.
  std::function<int()> accept_stream;
  // A ping every interval; a ping still unanswered at the next one ends the
  // session.
  std::chrono::milliseconds keepalive_interval{30000};
  // Streams open at once; more are refused.
  size_t max_streams = 256;
  // Told, on the session's thread, why the session failed (see Failure).
  std::function<void(const Error&)> on_failure;
};

struct SessionStats {
  uint64_t streams_accepted = 0;  // opened by the peer
  uint64_t streams_opened = 0;    // opened by this side
  uint64_t streams_refused = 0;
  uint64_t pings_answered = 0;
};

class Session {
 public:
  // Serves `conn` (a connected stream socket; the session takes it).
  static Result<std::unique_ptr<Session>> Start(int conn, SessionOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bridges `local` (a connected socket; the session takes it) to a new
  // stream. After the session has ended the socket is closed at once.
  void OpenStream(int local);
  // Says go-away, closes every stream and the connection, and returns once
  // the session has ended.
  void Close();
  // Blocks until the session has ended: closed, the peer gone, or a
  // protocol fault (see Failure).
  void Wait();
  bool Done() const { return done_.load(); }
  // Why the session ended, when not by Close or the peer's orderly end.
  Error Failure() const;
  SessionStats Stats() const;

 private:
  struct Loop;
  Session() = default;

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int wake_write_ = -1;
  mutable std::mutex mu_;  // guards pending_, close_requested_, failure_, stats_
  std::vector<int> pending_;
  bool close_requested_ = false;
  Error failure_;
  SessionStats stats_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
};

}  // namespace kv::sdk::mux
