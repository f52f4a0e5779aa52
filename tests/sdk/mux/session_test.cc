/*
 * Exercises the stream multiplexer over local socket pairs. One test joins a client and a server
 * session and pushes bulk data through both. Most others put RawPeer at the far end, which writes
 * frames by hand and reads the session's answers, while the sockets it hands out from
 * accept_stream stand for the backends. Each stream thus has two observable ends: frames on the
 * connection and plain bytes on a backend socket. Tests that must show that nothing more arrives
 * wait for a short silence.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "sdk/mux/frame.h"
#include "sdk/mux/session.h"

namespace kv::sdk::mux {
namespace {

std::pair<int, int> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false return; without it, SIGPIPE would end the whole test binary.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes, or what came before the end or `timeout`.
std::string readUpTo(int fd, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string out;
  // One deadline covers the whole read, so bytes that trickle in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Never asks for more than is still missing, so the bytes of a following frame stay in the
    // socket for the next call. RawPeer relies on this when it reads a header and then its
    // payload.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(MuxFrame, HeaderLayout) {
  std::string out;
  AppendHeader(out, {kVersion, FrameType::kWindowUpdate, kSYN | kFIN, 0x01020304, 0x00040000});
  // All fields are big-endian: version 00, type 01, flags 0005 for SYN and FIN together, then the
  // stream ID and the length. The explicit size of 12 is needed because the literal contains zero
  // bytes, which would otherwise end the string at once.
  EXPECT_EQ(out, std::string("\x00\x01\x00\x05\x01\x02\x03\x04\x00\x04\x00\x00", 12));
  auto h = DecodeHeader(out);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, FrameType::kWindowUpdate);
  EXPECT_TRUE(h->Has(kSYN) && h->Has(kFIN) && !h->Has(kACK) && !h->Has(kRST));
  EXPECT_EQ(h->stream_id, 0x01020304u);
  EXPECT_EQ(h->length, 256u * 1024);
  // One byte short of a header must be refused, not read past its end.
  EXPECT_FALSE(DecodeHeader(out.substr(0, 11)));
}

// Two sessions over one connection, each stream bridged on the accepting
// side to a backend that echoes what it gets: many windows' worth of data
// goes both ways on several streams at once and comes back intact.
TEST(MuxSession, ConcurrentStreamsCarryLargeTransfersIntact) {
  std::mutex mu;
  std::vector<std::thread> echoes;
  SessionOptions server_opts;
  // Called for each stream the client opens. The echo thread keeps one end of a new pair and the
  // session gets the other, and mu guards the list of threads that the test joins at the end.
  server_opts.accept_stream = [&] {
    auto [mine, theirs] = socketPair();
    std::lock_guard lock(mu);
    echoes.emplace_back([fd = mine] {
      char buf[32768];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!writeAll(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
    return theirs;
  };
  auto [a, b] = socketPair();
  auto server = Session::Start(a, server_opts);
  auto client = Session::Start(b, SessionOptions{.role = Role::kClient});
  ASSERT_TRUE(server && client);

  constexpr int kStreams = 4;
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  std::vector<std::thread> users;
  std::vector<std::string> echoed(kStreams);
  std::vector<std::string> sent(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    sent[i].resize(kSize);
    // The i * 7 term shifts the pattern per stream: at the same offset, streams 0 to 3 hold values
    // that differ by 7. Bytes delivered to the wrong stream would show up in the comparison.
    for (size_t j = 0; j < kSize; ++j) sent[i][j] = static_cast<char>((j * 31 + i * 7) & 0xff);
    auto [local, user] = socketPair();
    (*client)->OpenStream(local);
    // The index and descriptor are captured by value since both change with the next turn of the
    // loop. The vectors are captured by reference, which holds because they got their full size
    // before the first thread started.
    users.emplace_back([&, i, fd = user] {
      // Sending and reading must overlap. If one thread sent all 3 MiB before reading, the echoed
      // bytes would fill the buffers and windows on the way back, the echo side would stop
      // reading, and both directions would stall.
      std::thread writer([&, fd] {
        writeAll(fd, sent[i]);
        ::shutdown(fd, SHUT_WR);
      });
      // Ends only when the half-close has made the round trip: the writer's shutdown reaches the
      // echo thread as end of input, and that thread's own shutdown comes back here.
      echoed[i] = readToEnd(fd);
      writer.join();
      ::close(fd);
    });
  }
  for (auto& t : users) t.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(echoed[i].size(), kSize) << "stream " << i;
    EXPECT_TRUE(echoed[i] == sent[i]) << "stream " << i << " came back altered";
  }
  EXPECT_EQ((*server)->Stats().streams_accepted, static_cast<uint64_t>(kStreams));
  EXPECT_EQ((*client)->Stats().streams_opened, static_cast<uint64_t>(kStreams));
  (*client)->Close();
  (*server)->Wait();
  EXPECT_FALSE((*server)->Failure()) << (*server)->Failure().Message();
  std::lock_guard lock(mu);
  // Joining under the lock cannot deadlock, because the echo threads themselves do not take mu.
  for (auto& t : echoes) t.join();
}

// The far end of a server session, written by hand.
class RawPeer {
 public:
  // `backend_buffer`: when set, the session's end of each backend socket
  // buffers only about this much, so that an unread backend soon holds up
  // its stream.
  explicit RawPeer(SessionOptions opts = {}, int backend_buffer = 0) {
    auto [a, b] = socketPair();
    fd_ = b;
    // A test that brings its own accept_stream gets no recorded backends, so backend() has nothing
    // to return there.
    if (!opts.accept_stream) {
      opts.accept_stream = [this, backend_buffer] {
        auto [mine, theirs] = socketPair();
        if (backend_buffer > 0) ::setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &backend_buffer, sizeof backend_buffer);
        std::lock_guard lock(mu_);
        backends_.push_back(mine);
        return theirs;
      };
    }
    auto s = Session::Start(a, std::move(opts));
    EXPECT_TRUE(s);
    session_ = std::move(*s);
  }
  ~RawPeer() {
    // The session goes first because its accept_stream callback uses this object and appends to
    // backends_, which is walked below without the lock.
    session_.reset();
    ::close(fd_);
    for (int fd : backends_) ::close(fd);
  }

  // The length is passed apart from the payload because its meaning depends on the type: a byte
  // count for data, credit for a window update, a value to echo for a ping. It also lets a test
  // announce data that it does not send.
  void Send(FrameType type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {},
            uint8_t version = kVersion) {
    std::string out;
    AppendHeader(out, {version, type, flags, id, length});
    out.append(payload);
    ASSERT_TRUE(writeAll(fd_, out));
  }

  // A received frame; the payload stays empty unless the type is kData.
  struct Frame {
    FrameHeader header;
    std::string payload;
  };
  // The next frame, or nullopt at the end of the connection or after `timeout`.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::string head = readUpTo(fd_, kHeaderSize, timeout);
    if (head.size() < kHeaderSize) return std::nullopt;
    Frame f{*DecodeHeader(head), {}};
    // Only data frames are followed by payload bytes. Reading length bytes after a ping, whose
    // length may be 0xdeadbeef, would swallow the frames behind it.
    if (f.header.type == FrameType::kData) f.payload = readUpTo(fd_, f.header.length, timeout);
    return f;
  }

  // Data received on stream `id` until `n` bytes or a FIN; other frames are skipped.
  std::string Data(uint32_t id, size_t n, bool* fin = nullptr) {
    std::string got;
    while (got.size() < n) {
      // Half a second without a frame ends the wait, so asking for one byte and getting none shows
      // that the session holds data back. Payloads are appended whole, so the result can exceed n,
      // which lets the size checks catch an overrun.
      auto f = Next(std::chrono::milliseconds(500));
      if (!f) break;
      if (f->header.type != FrameType::kData || f->header.stream_id != id) continue;
      got += f->payload;
      if (f->header.Has(kFIN)) {
        if (fin) *fin = true;
        break;
      }
    }
    return got;
  }

  int fd() const { return fd_; }
  // The index counts accepted streams, not stream IDs: stream 3 in the credit test is backend 0.
  // at() throws until accept_stream has run, so tests read the session's ACK before they call
  // this.
  int backend(size_t i) {
    std::lock_guard lock(mu_);
    return backends_.at(i);
  }
  Session& session() { return *session_; }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<int> backends_;
  std::unique_ptr<Session> session_;
};

TEST(MuxSession, PingsAreAnswered) {
  RawPeer peer;
  // The length field carries an arbitrary value that must come back unchanged in the ACK.
  peer.Send(FrameType::kPing, kSYN, 0, 0xdeadbeef);
  auto f = peer.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.type, FrameType::kPing);
  EXPECT_TRUE(f->header.Has(kACK));
  EXPECT_EQ(f->header.length, 0xdeadbeefu);
}

TEST(MuxSession, StreamLifecycleAndFlowControl) {
  RawPeer peer;
  // A window update with SYN opens the stream, and its length of 0 adds no credit. The first phase
  // below can therefore expect exactly kInitialWindow bytes.
  peer.Send(FrameType::kWindowUpdate, kSYN, 1, 0);
  auto ack = peer.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header.type, FrameType::kWindowUpdate);
  EXPECT_EQ(ack->header.stream_id, 1u);
  EXPECT_TRUE(ack->header.Has(kACK));

  // Peer to backend.
  peer.Send(FrameType::kData, 0, 1, 5, "hello");
  EXPECT_EQ(readUpTo(peer.backend(0), 5), "hello");

  // Backend to peer: no more than the window until the peer credits it.
  const std::string big(1024 * 1024, 'x');
  // Needs its own thread: 1 MiB is more than the window lets through, so the write can block until
  // the credits further down are sent.
  std::thread writer([&] { writeAll(peer.backend(0), big); });
  EXPECT_EQ(peer.Data(1, kInitialWindow).size(), kInitialWindow);
  EXPECT_EQ(peer.Data(1, 1).size(), 0u) << "data beyond the window was sent";
  peer.Send(FrameType::kWindowUpdate, 0, 1, 64 * 1024);
  EXPECT_EQ(peer.Data(1, 64 * 1024).size(), 64u * 1024);
  EXPECT_EQ(peer.Data(1, 1).size(), 0u) << "data beyond the credited window was sent";
  // This credit of 1 MiB is more than what is left, so the window no longer limits the rest:
  // 1048576 - 65536 - kInitialWindow bytes.
  peer.Send(FrameType::kWindowUpdate, 0, 1, static_cast<uint32_t>(big.size()));
  EXPECT_EQ(peer.Data(1, big.size() - kInitialWindow - 64 * 1024).size(), big.size() - kInitialWindow - 64 * 1024);
  writer.join();

  // The peer's end reaches the backend as end of input; the backend's end
  // reaches the peer as FIN.
  peer.Send(FrameType::kData, kFIN, 1, 0);
  EXPECT_EQ(readUpTo(peer.backend(0), 1), "");
  ::shutdown(peer.backend(0), SHUT_WR);
  bool fin = false;
  peer.Data(1, 1, &fin);
  EXPECT_TRUE(fin);
}

TEST(MuxSession, CreditIsGivenBackAsTheBackendReads) {
  RawPeer peer;
  peer.Send(FrameType::kWindowUpdate, kSYN, 3, 0);
  ASSERT_TRUE(peer.Next());  // ACK
  // A whole window, then the backend reads it: at least half comes back as credit.
  const std::string chunk(kInitialWindow / 4, 'y');
  // Four quarters fill the window exactly, which is still allowed; more data before any credit
  // returns would be a protocol fault.
  for (int i = 0; i < 4; ++i) peer.Send(FrameType::kData, 0, 3, static_cast<uint32_t>(chunk.size()), chunk);
  EXPECT_EQ(readUpTo(peer.backend(0), kInitialWindow).size(), kInitialWindow);
  uint64_t credited = 0;
  // Credit may be split over several frames, so they are summed until the session falls silent.
  while (auto f = peer.Next(std::chrono::milliseconds(500))) {
    if (f->header.type == FrameType::kWindowUpdate && f->header.stream_id == 3) credited += f->header.length;
  }
  EXPECT_GE(credited, kInitialWindow / 2);
  // Credit beyond what was received would let the peer send more than one window ahead.
  EXPECT_LE(credited, kInitialWindow);
  // The credited window can be used again.
  peer.Send(FrameType::kData, 0, 3, static_cast<uint32_t>(chunk.size()), chunk);
  EXPECT_EQ(readUpTo(peer.backend(0), chunk.size()).size(), chunk.size());
}

TEST(MuxSession, ResetAndRefusal) {
  {
    RawPeer peer;
    peer.Send(FrameType::kWindowUpdate, kSYN, 1, 0);
    ASSERT_TRUE(peer.Next());
    peer.Send(FrameType::kWindowUpdate, kRST, 1, 0);
    EXPECT_EQ(readUpTo(peer.backend(0), 1), "") << "the backend connection stays open after a reset";
    // Data for the gone stream is dropped; the session goes on.
    peer.Send(FrameType::kData, 0, 1, 3, "abc");
    // The ping shows that the late data was dropped quietly: frames are answered in order, so a
    // reset or go-away caused by it would arrive before the pong.
    peer.Send(FrameType::kPing, kSYN, 0, 7);
    auto pong = peer.Next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->header.type, FrameType::kPing);
  }
  {
    SessionOptions opts;
    // A negative descriptor refuses the stream. The peer sees RST on that stream, and the session
    // counts the refusal.
    opts.accept_stream = [] { return -1; };
    RawPeer peer(opts);
    // A data frame can open a stream as well, with its first bytes on board.
    peer.Send(FrameType::kData, kSYN, 5, 2, "hi");
    auto rst = peer.Next();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header.stream_id, 5u);
    EXPECT_TRUE(rst->header.Has(kRST));
    EXPECT_EQ(peer.session().Stats().streams_refused, 1u);
  }
}

TEST(MuxSession, ProtocolFaultsEndTheSessionWithGoAway) {
  // Each case runs against a fresh session. The last one sends only a header announcing
  // kInitialWindow + 1 bytes, so the session has to object without waiting for the payload.
  const struct {
    const char* name;
    std::function<void(RawPeer&)> send;
  } cases[] = {
      {"unknown version", [](RawPeer& p) { p.Send(FrameType::kPing, kSYN, 0, 1, {}, 1); }},
      {"unknown type", [](RawPeer& p) { p.Send(static_cast<FrameType>(9), 0, 0, 0); }},
      {"a stream ID of the accepting side", [](RawPeer& p) { p.Send(FrameType::kWindowUpdate, kSYN, 2, 0); }},
      {"a stream opened twice",
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kSYN, 1, 0);
         p.Send(FrameType::kWindowUpdate, kSYN, 1, 0);
       }},
      {"more data than the window",
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kSYN, 1, 0);
         const std::string chunk(kInitialWindow / 2, 'z');
         // Three halves make one and a half windows. Nobody reads the backend, so the credit that
         // would make room for the third chunk does not come back.
         for (int i = 0; i < 3; ++i) p.Send(FrameType::kData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
       }},
      {"a frame longer than any window", [](RawPeer& p) { p.Send(FrameType::kData, kSYN, 1, kInitialWindow + 1); }},
  };
  for (const auto& c : cases) {
    // The small backend buffer matters for the case that overruns the window: with a large one,
    // the session could pass the data on and return credit before the third chunk.
    RawPeer peer({}, 4096);
    c.send(peer);
    std::optional<RawPeer::Frame> go_away;
    // Valid openings are answered first, so other frames may precede the go-away. The loop runs
    // until the connection ends and keeps the go-away for the checks.
    while (auto f = peer.Next()) {
      if (f->header.type == FrameType::kGoAway) go_away = f;
    }
    ASSERT_TRUE(go_away) << c.name;
    // On a go-away frame the length field carries the reason code.
    EXPECT_EQ(go_away->header.length, static_cast<uint32_t>(GoAwayCode::kProtocolError)) << c.name;
    peer.session().Wait();
    EXPECT_TRUE(peer.session().Failure()) << c.name;
  }
}

TEST(MuxSession, KeepAlivePingsAndGivesUpOnASilentPeer) {
  SessionOptions opts;
  opts.keepalive_interval = std::chrono::milliseconds(50);
  RawPeer peer(opts);
  auto ping = peer.Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->header.type, FrameType::kPing);
  EXPECT_TRUE(ping->header.Has(kSYN));
  // Answered: the session goes on and pings again.
  peer.Send(FrameType::kPing, kACK, 0, ping->header.length);
  auto again = peer.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.type, FrameType::kPing);
  // Not answered: the session ends.
  while (peer.Next()) {
  }
  peer.session().Wait();
  EXPECT_NE(peer.session().Failure().Message().find("keepalive"), std::string::npos);
}

}  // namespace
}  // namespace kv::sdk::mux
