/*
 * Carries many byte streams over one connection, each bridged to a local socket. One thread per
 * session runs Loop::run: it polls the wake pipe, the connection and the local sockets, parses
 * arriving frames into per-stream buffers, moves bytes between streams and sockets, and sends
 * queued frames near the end of the round. Other threads leave requests under `mu_` and write a
 * byte to the pipe, so Loop's own state needs no lock. The session owns its connection and the
 * sockets given to it, and closes them.
 */
#include "sdk/mux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>

#include "sdk/mux/frame.h"

namespace kv::sdk::mux {

namespace {

// What one read of a local socket may put into a data frame.
constexpr size_t kMaxDataFrame = 64 * 1024;
// Local sockets are not read while this much waits to go out.
constexpr size_t kOutputHighWater = 1024 * 1024;
// A peer that lets this much of our output pile up is not reading at all.
constexpr size_t kOutputLimit = 16 * 1024 * 1024;
// Credit is given back once half the window has been passed on.
constexpr uint32_t kCreditThreshold = kInitialWindow / 2;
constexpr auto kCloseFlushTime = std::chrono::seconds(1);

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Error sysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// `recv_window`, the bytes in `inbound` and `uncredited` together equal kInitialWindow, so at most
// 256 KiB wait for a slow local socket. `send_window` is 64 bits wide so that a sum beyond 32 bits
// can be detected.
struct Stream {
  int fd = -1;
  std::string inbound;           // from the peer, not yet written to fd
  uint32_t recv_window = kInitialWindow;
  uint32_t uncredited = 0;       // written to fd, not yet credited back
  uint64_t send_window = kInitialWindow;
  bool peer_fin = false;         // the peer sends no more
  bool fd_write_closed = false;  // fd was told there is no more
  bool local_fin = false;        // fd ended and the peer was told
};

}  // namespace

struct Session::Loop {
  Session* owner;
  SessionOptions opts;
  int conn = -1;
  int wake_read = -1;
  std::map<uint32_t, Stream> streams;
  uint32_t next_id;
  std::string in;        // read from conn, not yet parsed
  uint64_t discard = 0;  // payload bytes of an ignored frame still to skip
  std::string out;       // to write to conn
  size_t out_off = 0;
  bool peer_going_away = false;
  bool ended = false;
  Error failure;
  std::chrono::steady_clock::time_point next_ping;
  std::optional<uint32_t> outstanding_ping;
  uint32_t ping_id = 0;

  void frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
    // Only queues the frame; the bytes leave in writeConn. For data frames `length` must equal the
    // payload size, while other types use it for their own value.
    AppendHeader(out, FrameHeader{kVersion, type, flags, id, length});
    out.append(payload);
  }

  size_t pendingOut() const { return out.size() - out_off; }

  void fail(Error err, GoAwayCode code) {
    // The first failure is kept. The go-away frame is flushed here because run does not write
    // again once `ended` is set.
    if (ended) return;
    failure = std::move(err);
    frame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
    flushBriefly();
    ended = true;
  }

  // Best effort for the last frames before the connection closes.
  void flushBriefly() {
    const auto deadline = std::chrono::steady_clock::now() + kCloseFlushTime;
    while (pendingOut() > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{conn, POLLOUT, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) return;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if ((p.revents & POLLOUT) && !writeConn()) return;
    }
  }

  // False when the connection failed.
  bool writeConn() {
    while (pendingOut() > 0) {
      // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE, which by default
      // ends the process.
      const ssize_t n = ::send(conn, out.data() + out_off, pendingOut(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      out_off += static_cast<size_t>(n);
    }
    if (out_off == out.size()) {
      out.clear();
      out_off = 0;
    } else if (out_off > (1u << 20)) {
      // Erasing moves all the bytes still waiting, so it is put off until more than 1 MiB has been
      // sent.
      out.erase(0, out_off);
      out_off = 0;
    }
    return true;
  }

  void closeStream(uint32_t id, bool reset) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    // A reset goes out only when this side ends the stream; after a reset from the peer none is
    // sent back. Erasing leaves references to the Stream dangling, so callers must not touch it
    // afterwards.
    if (reset) frame(FrameType::kWindowUpdate, kRST, id, 0);
    ::close(it->second.fd);
    streams.erase(it);
  }

  void addStream(uint32_t id, int fd) {
    setNonBlocking(fd);
    Stream s;
    s.fd = fd;
    streams.emplace(id, std::move(s));
  }

  bool peerParity(uint32_t id) const {
    // The peer of a server dialed, so it uses odd IDs, and the other way round.
    return (id % 2 == 1) == (opts.role == Role::kServer);
  }

  void acceptStream(uint32_t id) {
    // The callback may block, so it runs before the mutex is taken; at the stream limit it is not
    // called at all. A refusal is answered with a reset.
    const int fd = streams.size() < opts.max_streams && opts.accept_stream ? opts.accept_stream() : -1;
    std::lock_guard lock(owner->mu_);
    if (fd < 0) {
      ++owner->stats_.streams_refused;
      frame(FrameType::kWindowUpdate, kRST, id, 0);
      return;
    }
    ++owner->stats_.streams_accepted;
    addStream(id, fd);
    frame(FrameType::kWindowUpdate, kACK, id, 0);
  }

  // Handles every complete frame in `in`; false once the session must end.
  bool parse() {
    for (;;) {
      // An ignored payload need not be buffered whole: of 1000 bytes with 300 at hand, 300 are
      // dropped and 700 remain for later reads.
      if (discard > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(discard, in.size()));
        in.erase(0, n);
        discard -= n;
        if (discard > 0) return true;
      }
      const auto h = DecodeHeader(in);
      if (!h) return true;
      if (h->version != kVersion) {
        fail(Error::New("unsupported multiplexer version " + std::to_string(h->version)), GoAwayCode::kProtocolError);
        return false;
      }
      if (h->type == FrameType::kData || h->type == FrameType::kWindowUpdate) {
        const bool data = h->type == FrameType::kData;
        const bool opening = h->Has(kSYN);
        // A new stream ID must be non-zero, of the peer's parity and not in use: a server accepts
        // 3 but not 4.
        if (opening && (h->stream_id == 0 || !peerParity(h->stream_id) || streams.contains(h->stream_id))) {
          fail(Error::New("invalid stream ID " + std::to_string(h->stream_id) + " opened"), GoAwayCode::kProtocolError);
          return false;
        }
        if (data && !opening && !streams.contains(h->stream_id)) {
          // A stream that is already gone: its data is dropped.
          in.erase(0, kHeaderSize);
          discard = h->length;
          continue;
        }
        // Checked before the payload is awaited, so `in` does not grow to hold a frame that no
        // window could allow.
        if (data && h->length > kInitialWindow) {
          fail(Error::New("receive window exceeded on stream " + std::to_string(h->stream_id)),
               GoAwayCode::kProtocolError);
          return false;
        }
        const size_t payload = data ? h->length : 0;
        // An incomplete frame stays in `in` and is parsed again from its header after the next
        // read. A stream must not be opened before this check, or the second pass would find its
        // ID already in use.
        if (in.size() < kHeaderSize + payload) return true;
        if (opening) acceptStream(h->stream_id);
        auto it = streams.find(h->stream_id);
        if (it == streams.end()) {
          in.erase(0, kHeaderSize + payload);
          continue;
        }
        Stream& s = it->second;
        if (data) {
          if (h->length > s.recv_window || (s.peer_fin && h->length > 0)) {
            fail(Error::New("receive window exceeded on stream " + std::to_string(h->stream_id)),
                 GoAwayCode::kProtocolError);
            return false;
          }
          s.recv_window -= h->length;
          s.inbound.append(in, kHeaderSize, payload);
        } else {
          s.send_window += h->length;
          if (s.send_window > UINT32_MAX) {
            fail(Error::New("send window overflow on stream " + std::to_string(h->stream_id)),
                 GoAwayCode::kProtocolError);
            return false;
          }
        }
        in.erase(0, kHeaderSize + payload);
        if (h->Has(kRST)) {
          closeStream(h->stream_id, false);
          continue;
        }
        // Only noted here: the local socket is shut for writing once `inbound` has drained.
        if (h->Has(kFIN)) s.peer_fin = true;
        continue;
      }
      in.erase(0, kHeaderSize);
      if (h->type == FrameType::kPing) {
        if (h->Has(kSYN)) {
          frame(FrameType::kPing, kACK, 0, h->length);
          std::lock_guard lock(owner->mu_);
          ++owner->stats_.pings_answered;
        } else if (h->Has(kACK) && outstanding_ping == h->length) {
          outstanding_ping.reset();
        }
        continue;
      }
      if (h->type == FrameType::kGoAway) {
        peer_going_away = true;
        continue;
      }
      fail(Error::New("unknown frame type " + std::to_string(static_cast<int>(h->type))), GoAwayCode::kProtocolError);
      return false;
    }
  }

  // Moves what waits for the local socket into it and credits the window.
  void deliver(uint32_t id, Stream& s) {
    while (!s.inbound.empty()) {
      const ssize_t n = ::send(s.fd, s.inbound.data(), s.inbound.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closeStream(id, true);  // the local side is gone: the stream is too
        return;
      }
      s.inbound.erase(0, static_cast<size_t>(n));
      s.uncredited += static_cast<uint32_t>(n);
    }
    // Credit is returned in large steps to save frames: 100 KiB written sends nothing, 40 KiB more
    // sends one update of 140 KiB. After the peer's FIN no credit is needed.
    if (s.uncredited >= kCreditThreshold && !s.peer_fin) {
      frame(FrameType::kWindowUpdate, 0, id, s.uncredited);
      s.recv_window += s.uncredited;
      s.uncredited = 0;
    }
    if (s.inbound.empty() && s.peer_fin && !s.fd_write_closed) {
      ::shutdown(s.fd, SHUT_WR);
      s.fd_write_closed = true;
    }
  }

  // Reads from the local socket as far as the send window allows.
  void collect(uint32_t id, Stream& s) {
    char buf[kMaxDataFrame];
    while (s.send_window > 0 && pendingOut() < kOutputHighWater) {
      // Reads no more than the peer will take, so no byte already read has to wait for credit:
      // with a window of 100 KiB, full reads take 64 and then 36 KiB.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(s.send_window, sizeof buf));
      const ssize_t n = ::recv(s.fd, buf, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        closeStream(id, true);
        return;
      }
      if (n == 0) {
        frame(FrameType::kData, kFIN, id, 0);
        s.local_fin = true;
        return;
      }
      frame(FrameType::kData, 0, id, static_cast<uint32_t>(n), std::string_view(buf, static_cast<size_t>(n)));
      s.send_window -= static_cast<uint64_t>(n);
    }
  }

  void takeRequests() {
    char drain[64];
    // The pipe is emptied before the shared state is read. Requests are stored before their byte
    // is written, so one that arrives after this is either seen below or wakes the next poll.
    while (::read(wake_read, drain, sizeof drain) > 0) {
    }
    std::vector<int> fds;
    bool close_now;
    {
      std::lock_guard lock(owner->mu_);
      fds.swap(owner->pending_);
      close_now = owner->close_requested_;
    }
    for (int fd : fds) {
      if (peer_going_away || close_now) {
        ::close(fd);
        continue;
      }
      const uint32_t id = next_id;
      next_id += 2;
      addStream(id, fd);
      frame(FrameType::kWindowUpdate, kSYN, id, 0);
      std::lock_guard lock(owner->mu_);
      ++owner->stats_.streams_opened;
    }
    if (close_now) {
      frame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal));
      flushBriefly();
      ended = true;
    }
  }

  void keepalive() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_ping) return;
    // One ping is out at a time: with a 30 s interval, the one sent at 30 s must be answered by 60
    // s or the session fails.
    if (outstanding_ping) {
      fail(Error::New("keepalive failed: no answer to a ping"), GoAwayCode::kNormal);
      return;
    }
    outstanding_ping = ++ping_id;
    frame(FrameType::kPing, kSYN, 0, *outstanding_ping);
    next_ping = now + opts.keepalive_interval;
  }

  void run() {
    next_ping = std::chrono::steady_clock::now() + opts.keepalive_interval;
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;
    char buf[64 * 1024];
    while (!ended) {
      fds.clear();
      ids.clear();
      // Slot 0 is the wake pipe, slot 1 the connection, and slot i + 2 belongs to `ids[i]`.
      // POLLOUT is asked for only while output waits, since a writable socket would otherwise end
      // every poll at once.
      fds.push_back({wake_read, POLLIN, 0});
      fds.push_back({conn, static_cast<short>(POLLIN | (pendingOut() > 0 ? POLLOUT : 0)), 0});
      for (auto& [id, s] : streams) {
        short events = 0;
        if (!s.local_fin && s.send_window > 0 && pendingOut() < kOutputHighWater) events |= POLLIN;
        if (!s.inbound.empty()) events |= POLLOUT;
        // A socket with nothing to wait for stays out: its hang-up would
        // wake every poll.
        fds.push_back({events != 0 ? s.fd : -1, events, 0});
        ids.push_back(id);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - std::chrono::steady_clock::now());
      // The cast above truncates, so 1 ms is added; without it the last fraction of a millisecond
      // would be spent in polls with a zero timeout.
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1));
      if (r < 0 && errno != EINTR) {
        fail(sysError("poll"), GoAwayCode::kInternalError);
        break;
      }
      if (fds[0].revents & POLLIN) {
        takeRequests();
        if (ended) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ended = true;  // the peer is gone
          break;
        }
        if (n > 0) {
          in.append(buf, static_cast<size_t>(n));
          if (!parse()) break;
        }
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        auto it = streams.find(ids[i]);
        // Requests and frames handled earlier in this round may have closed a stream or reopened
        // its ID on another socket, so both ID and descriptor must match what was polled.
        if (fds[i + 2].fd < 0 || it == streams.end() || it->second.fd != fds[i + 2].fd) continue;
        const short rev = fds[i + 2].revents;
        if (rev & (POLLOUT | POLLERR | POLLHUP)) {
          if (!it->second.inbound.empty()) deliver(ids[i], it->second);
        }
        it = streams.find(ids[i]);
        if (it == streams.end()) continue;
        if (rev & (POLLIN | POLLHUP | POLLERR)) collect(ids[i], it->second);
      }
      // Streams over in both directions are dropped; streams just told of
      // the peer's end pass it on.
      for (auto it = streams.begin(); it != streams.end();) {
        Stream& s = it->second;
        // Needed for a FIN that arrives with nothing buffered, as deliver is then not called.
        if (s.inbound.empty() && s.peer_fin && !s.fd_write_closed) {
          ::shutdown(s.fd, SHUT_WR);
          s.fd_write_closed = true;
        }
        if (s.local_fin && s.fd_write_closed) {
          ::close(s.fd);
          it = streams.erase(it);
        } else {
          ++it;
        }
      }
      // collect stops at about 1 MiB, so what grows past this limit is control frames, such as
      // answers to pings.
      if (pendingOut() > kOutputLimit) {
        fail(Error::New("the peer does not read what the session sends"), GoAwayCode::kInternalError);
        break;
      }
      if (pendingOut() > 0 && !writeConn()) {
        ended = true;
        break;
      }
      keepalive();
    }
    for (auto& [id, s] : streams) ::close(s.fd);
    streams.clear();
  }
};

Result<std::unique_ptr<Session>> Session::Start(int conn, SessionOptions opts) {
  std::unique_ptr<Session> s(new Session());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(conn);
    return Fail(sysError("pipe"));
  }
  s->wake_write_ = wake[1];
  s->loop_ = std::make_unique<Loop>();
  s->loop_->owner = s.get();
  // The role is read here because the next statement moves from `opts`.
  s->loop_->next_id = opts.role == Role::kClient ? 1 : 2;
  s->loop_->opts = std::move(opts);
  s->loop_->conn = conn;
  s->loop_->wake_read = wake[0];
  setNonBlocking(conn);
  Session* self = s.get();
  s->thread_ = std::thread([self] {
    self->loop_->run();
    ::close(self->loop_->conn);
    std::vector<int> left;
    {
      // Taking `pending_` and setting `done_` under one lock leaves no gap: a socket the loop has
      // not taken is either in `left` or closed by OpenStream itself.
      std::lock_guard lock(self->mu_);
      self->failure_ = self->loop_->failure;
      left.swap(self->pending_);
      self->done_ = true;
    }
    for (int fd : left) ::close(fd);
    // Runs on the session's thread with no lock held, so the callback may call Failure or Stats
    // but must not destroy the session, whose destructor joins this thread.
    if (self->loop_->failure && self->loop_->opts.on_failure) self->loop_->opts.on_failure(self->loop_->failure);
    // With `wait_mu_` held, a waiter has either not yet tested `done_` or is already sleeping, so
    // the wake-up is not lost.
    std::lock_guard lock(self->wait_mu_);
    self->wait_cv_.notify_all();
  });
  return s;
}

// Ownership of `local` passes to the session even if it has ended, in which case the socket is
// closed at once and the peer is told nothing.
void Session::OpenStream(int local) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      pending_.push_back(local);
      local = -1;
    }
  }
  if (local >= 0) {
    ::close(local);
    return;
  }
  // The pipe is non-blocking; if it is full, a wake-up is already waiting.
  const char c = 1;
  (void)!::write(wake_write_, &c, 1);
}

void Session::Close() {
  {
    std::lock_guard lock(mu_);
    close_requested_ = true;
  }
  const char c = 1;
  (void)!::write(wake_write_, &c, 1);
  Wait();
}

void Session::Wait() {
  std::unique_lock lock(wait_mu_);
  wait_cv_.wait(lock, [&] { return done_.load(); });
}

Error Session::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

SessionStats Session::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

Session::~Session() {
  if (thread_.joinable()) {
    Close();
    thread_.join();
  }
  // The read end stays open until here, so a call to OpenStream or Close after the loop has ended
  // does not write to a broken pipe and raise SIGPIPE.
  if (loop_ && loop_->wake_read >= 0) ::close(loop_->wake_read);
  if (wake_write_ >= 0) ::close(wake_write_);
}

}  // namespace kv::sdk::mux
