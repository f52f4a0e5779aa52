/*
 * Runs an HTTPS listener, and a plain HTTP one on request, whose catch-all handlers send each
 * request through one dispatch function. Dispatch records the request, lets a scripted fault for
 * that path delay or replace the answer, and otherwise calls the newest route that matches.
 * Routes, faults and records share one mutex, which is released before a handler or fault runs, so
 * tests can change them while the server is answering. Start binds before it launches the listener
 * threads, and creates the fake parties last. Stop raises a flag that the timed waits poll, shuts
 * down open connections and then joins the threads.
 */
#include "fakeazure/server.h"

#include <httplib.h>

#include <brotli/encode.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakeazure/certs.h"
#include "fakeazure/editor_lists.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_graph.h"
#include "fakeazure/metrics_batch.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/workspace_query.h"
#include "base/url_values.h"

namespace kv::fakeazure {

// A missing parameter and one sent with an empty value both give an empty string; look in `params`
// to tell them apart.
std::string RecordedRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::Form() const { return base::ParseQuery(body); }

// Parses the body anew on each call and takes the first field of that name; a missing field looks
// the same as an empty one.
std::string RecordedRequest::FormValue(const std::string& name) const {
  for (const auto& [k, v] : Form()) {
    if (k == name) return v;
  }
  return "";
}

void ReplyJSON(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

// The fault keeps the default kind kAnswer and an empty method, so it applies to any method.
// Throttled("5", 2) answers two requests with 429 and "Retry-After: 5"; after that the path's next
// fault or its route answers.
Fault Throttled(std::string retry_after, int times) {
  Fault f;
  f.status = 429;
  f.times = times;
  f.body = R"({"error":{"code":"TooManyRequests","message":"The request is being throttled. Please try again later."}})";
  if (!retry_after.empty()) f.headers.emplace_back("Retry-After", std::move(retry_after));
  return f;
}

std::optional<std::string> EncodeBody(const std::string& body, const std::string& encoding) {
  if (encoding == "br") {
    // `out_size` works both ways: it goes in as the buffer's capacity and comes back as the
    // compressed length, to which the buffer is then cut.
    size_t out_size = BrotliEncoderMaxCompressedSize(body.size());
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                               reinterpret_cast<const uint8_t*>(body.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
      return std::nullopt;
    }
    out.resize(out_size);
    return out;
  }
  if (encoding == "gzip" || encoding == "deflate") {
    // The zeroed struct leaves the allocator fields null, which makes zlib use its own defaults.
    z_stream zs{};
    // 15 + 16: gzip wrapper; 15: zlib wrapper, which is what HTTP calls deflate.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, encoding == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return std::nullopt;
    }
    // deflateBound needs the initialised stream. Its upper bound leaves room for the whole output,
    // so a single deflate call with Z_FINISH can complete.
    std::string out(deflateBound(&zs, body.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The length is read before deflateEnd releases the stream, and the stream is released before
    // the result is checked, so the failure path leaks nothing.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

namespace {

// Keeps the server from compressing an answer whose body is final already:
// it compresses for any client that accepts an encoding, and Brotli at its
// default quality spends seconds on a large answer.
void sendAsEncoded(const httplib::Request& req) { const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding"); }

// Address families other than IPv4 and IPv6, such as Unix sockets, give 0.
int portOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  return 0;
}

// Calls `fn(fd)` for every descriptor of the process above the standard
// streams; `fn` returns false to stop.
template <typename Fn>
void forEachDescriptor(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    // atoi turns "." and ".." into 0, so the test against 2 skips them along with the standard
    // streams.
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && !fn(fd)) break;
  }
  closedir(dir);
}

// Gives -1 for a descriptor that is not a socket, which is how the scans pass over files and the
// /proc directory handle itself.
int localPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? portOf(local) : -1;
}

// Calls `fn(fd, local port, peer port)` for every connected socket of the
// process; `fn` returns false to stop.
template <typename Fn>
void forEachConnectedSocket(Fn fn) {
  forEachDescriptor([&](int fd) {
    const int local = localPort(fd);
    if (local < 0) return true;
    sockaddr_storage peer{};
    socklen_t pl = sizeof(peer);
    // Listening sockets have no peer, so getpeername fails for them and they are left out.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return true;
    return fn(fd, local, portOf(peer));
  });
}

// Finds the socket of this request's connection and resets it: linger zero
// makes the close send RST, and dup2 closes the socket under the server
// without freeing the descriptor number for another connection.
void resetConnection(const httplib::Request& req) {
  forEachConnectedSocket([&](int fd, int local, int peer) {
    // Both ports must match because an in-process client owns the other end of the same
    // connection. With the server on 8443 and the client on 50000, the server's end is (8443,
    // 50000) and the client's is (50000, 8443); only the first is reset.
    if (local != req.local_port || peer != req.remote_port) return true;
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    const int spare = socket(AF_INET, SOCK_STREAM, 0);
    if (spare >= 0) {
      // Afterwards the library still holds a valid descriptor, now an unconnected socket, and can
      // close it as usual. Closing `spare` leaves that descriptor as its one reference.
      dup2(spare, fd);
      close(spare);
    }
    return false;
  });
}

// Lets the listening socket on `port` queue many connections: the server
// library listens with a backlog of 5, and a client opening more connections
// at once has the rest of its handshakes dropped and retried a second later.
void widenBacklog(int port) {
  // Calling listen again on a socket that already listens just changes its backlog, so this must
  // run after the bind. The SO_ACCEPTCONN test keeps accepted connections, which have the same
  // local port, from being picked.
  forEachDescriptor([&](int fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return true;
    if (localPort(fd) != port) return true;
    ::listen(fd, SOMAXCONN);
    return false;
  });
}

// Shuts down the connections this server accepted, so that workers waiting
// on kept-alive connections end now rather than at their time-out.
void shutdownAccepted(int port) {
  forEachConnectedSocket([&](int fd, int local, int) {
    // The local port singles out the server's ends; an in-process client has this port as its peer
    // port and is not touched. The socket is shut down and not closed, because the library still
    // owns the descriptor and will close it.
    if (local == port) ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

}  // namespace

// State behind Server, used by the test's threads and the library's workers at once. The
// listeners' handlers hold a pointer to it, so it must outlive both listener threads.
struct Server::Impl {
  // Filled in by Start before a listener thread exists and only read afterwards, so it needs no
  // lock.
  Options options;
  ServerCertificate cert;
  std::unique_ptr<httplib::SSLServer> tls;
  std::unique_ptr<httplib::Server> plain;
  int plain_port = 0;
  std::thread tls_thread;
  std::thread plain_thread;
  // Set once, by Stop. The waiting loops poll it so that a long hold cannot keep Stop from joining
  // the threads.
  std::atomic<bool> stopping{false};

  // Guards `routes`, `faults` and `recorded`. It is not recursive, so it must not be held while a
  // handler or `before_answer` runs, as these may call back into the server.
  mutable std::mutex mu;
  struct RouteEntry {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  std::vector<RouteEntry> routes;
  // Keyed by decoded path without the query; each list is in the order the faults were scripted.
  std::map<std::string, std::vector<Fault>> faults;
  std::vector<RecordedRequest> recorded;
  // Separate from `mu`, so that writing the file does not hold up requests that need only the
  // shared state.
  std::mutex record_file_mu;

  // Sleeps in 5 ms slices so that Stop takes effect at once instead of after the full delay.
  void sleepFor(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Picks the first fault in scripting order whose method fits and uses up one of its `times`.
  // With a fault of times 2 followed by another, requests one and two get the first and request
  // three the second. A fault with times -1 is not counted down, so it hides later ones for the
  // same method until the scripts are cleared.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    for (auto f = it->second.begin(); f != it->second.end(); ++f) {
      if (!f->method.empty() && f->method != method) continue;
      // Copied before the count changes, because erasing the entry invalidates `f`, and so that
      // the caller can use the fault without the lock.
      Fault out = *f;
      if (f->times > 0 && --f->times == 0) it->second.erase(f);
      return out;
    }
    return std::nullopt;
  }

  // Runs before faults and routes, so requests that are later reset or answered 404 are recorded
  // too.
  void record(const httplib::Request& req, bool is_tls) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // A target of "/a%20b?x=1" gives the raw path "/a%20b" and the query "x=1"; without a "?" the
    // whole target is the path.
    r.raw_path = req.target.substr(0, req.target.find('?'));
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : base::ParseQuery(r.query)) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      // The server library adds these entries from the connection; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.header.Add(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    r.tls = is_tls;
    // Must come before `r` is moved into the list, and before `mu` is taken so that file output
    // happens outside that lock.
    if (!options.record_file.empty()) appendToRecordFile(r);
    std::lock_guard lock(mu);
    recorded.push_back(std::move(r));
  }

  void appendToRecordFile(const RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, values] : r.header) {
      // The record proves where a token went, not what it was.
      if (name == "Authorization") {
        headers[name] = nlohmann::json::array({"(present)"});
        continue;
      }
      headers[name] = values;
    }
    nlohmann::json line = {{"method", r.method}, {"host", r.header.Get("Host")}, {"path", r.raw_path},
                           {"query", r.query},   {"headers", headers},         {"body", r.body}};
    // Workers record concurrently; the lock keeps their lines whole. The stream closes on return,
    // which flushes the line for a reader in another process.
    std::lock_guard lock(record_file_mu);
    std::ofstream out(options.record_file, std::ios::app | std::ios::binary);
    // Without the `replace` handler, a body that is not valid UTF-8 would make dump throw. Line
    // breaks inside strings are escaped, so each record stays on one line.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  // Entry point for both listeners, run on a worker thread. The order is fixed: record, fault,
  // route, then the encoding fix-up.
  void dispatch(const httplib::Request& req, httplib::Response& res, bool is_tls) {
    record(req, is_tls);
    if (auto fault = takeFault(req.method, req.path)) {
      if (fault->delay.count() > 0) sleepFor(fault->delay);
      if (fault->before_answer) fault->before_answer();
      // A false result means the fault was only a delay or a hook, and the route still gives the
      // answer.
      if (applyFault(*fault, req, res)) return;
    }
    Handler handler;
    std::vector<std::string> groups;
    {
      std::lock_guard lock(mu);
      // Searched from the back so that a test's route overrides one registered earlier. HEAD
      // requests also match GET routes.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        std::smatch m;
        if ((it->method == req.method || (it->method == "GET" && req.method == "HEAD")) &&
            std::regex_match(req.path, m, it->pattern)) {
          handler = it->handler;
          // Group 0, the whole path, is left out: "/subscriptions/([^/]+)" on "/subscriptions/abc"
          // gives groups[0] "abc". An optional group that did not take part becomes an empty
          // string, so positions stay fixed.
          for (size_t i = 1; i < m.size(); ++i) groups.push_back(m[i].str());
          break;
        }
      }
    }
    if (!handler) {
      ReplyJSON(res, 404,
                R"({"error":{"code":"NotFound","message":"no fake route for )" + req.method + " " + req.path + R"("}})");
      return;
    }
    std::string host = req.get_header_value("Host");
    // Built from the client's own Host header, so URLs made from `base_url` lead back by the name
    // the client used. The call holds references to the request and answer and must not be kept
    // after the handler returns.
    Call call{req, res, std::move(groups), std::string(is_tls ? "https://" : "http://") + host};
    handler(call);
    // A handler that names the encoding has written the body as it goes out
    // ("identity": as it is, the header itself left out).
    if (res.has_header("Content-Encoding")) {
      if (res.get_header_value("Content-Encoding") == "identity") res.headers.erase("Content-Encoding");
      sendAsEncoded(req);
    }
  }

  // Waits, while the client is still there, until `until` or the stop.
  bool holdWhile(httplib::DataSink& sink, std::chrono::steady_clock::time_point until) {
    // Returns true only when `until` was reached; a client that left or a stop gives false, which
    // the content providers pass on to end the answer.
    while (!stopping && std::chrono::steady_clock::now() < until) {
      if (!sink.is_writable()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping;
  }

  // True when the fault produced the whole answer.
  bool applyFault(const Fault& f, const httplib::Request& req, httplib::Response& res) {
    // For kinds other than kAnswer an unset status means 200.
    const int status = f.status ? f.status : 200;
    switch (f.kind) {
      case Fault::Kind::kStall:
      case Fault::Kind::kDrip: {
        res.status = status;
        // The default body is valid JSON padded with spaces to 10 + 4096 + 2 = 4108 bytes, so a
        // stall breaks off after 2054 of them, inside the padding.
        std::string body = f.body.empty() ? std::string(R"({"value":[)") + std::string(4096, ' ') + "]}" : f.body;
        for (const auto& [k, v] : f.headers) res.set_header(k, v);
        const auto until = std::chrono::steady_clock::now() + f.hold;
        const bool stall = f.kind == Fault::Kind::kStall;
        const auto interval = f.drip_interval;
        // The library calls the provider after this function has returned and the fault is gone,
        // hence the captures by value. Giving the size announces the full length, so the client
        // knows that bytes are missing when the answer ends early.
        res.set_content_provider(body.size(), f.content_type,
                                 [this, body, until, stall, interval](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (stall) {
                                     if (offset == 0) sink.write(body.data(), body.size() / 2);
                                     holdWhile(sink, until);
                                     return false;
                                   }
                                   // Each call sends the byte at `offset` and then waits one
                                   // interval. With the default 1 s interval and 60 s hold, about
                                   // 60 bytes of the default body leave before the answer is cut
                                   // off.
                                   if (std::chrono::steady_clock::now() >= until) return false;
                                   sink.write(body.data() + offset, 1);
                                   return holdWhile(sink, std::min(until, std::chrono::steady_clock::now() + interval));
                                 });
        return true;
      }
      case Fault::Kind::kSilence:
        // Nothing is written before the handler returns; then the
        // connection is dropped without an answer.
        sleepFor(f.hold);
        resetConnection(req);
        // With the descriptor now an unconnected socket, this status has no way to reach the
        // client; it only completes the answer for the library.
        res.status = 500;
        return true;
      case Fault::Kind::kReset:
        resetConnection(req);
        res.status = 500;
        return true;
      case Fault::Kind::kBadJSON:
        res.status = status;
        // The quote before expires_in closes the token string, so a parser stumbles over the bare
        // word that follows.
        res.set_content(R"({"access_token": "unterminated, "expires_in": )", f.content_type);
        return true;
      case Fault::Kind::kOversized: {
        res.status = status;
        res.set_content(std::string(f.size, 'x'), f.content_type);
        return true;
      }
      case Fault::Kind::kTruncated: {
        res.status = status;
        std::string body = f.body.empty() ? std::string(4096, 'y') : f.body;
        for (const auto& [k, v] : f.headers) res.set_header(k, v);
        res.set_content_provider(body.size(), f.content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // Sends the first half and returns false, which makes the
                                   // library give up the answer although the full length was
                                   // announced.
                                   if (offset == 0) sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
        return true;
      }
      case Fault::Kind::kAnswer:
        // Status 0 leaves the answer to the route, and with it this fault's body, headers and
        // encoding go unused.
        if (f.status == 0) return false;
        res.status = f.status;
        for (const auto& [k, v] : f.headers) res.set_header(k, v);
        if (!f.encoding.empty()) {
          // Fails for an encoding name EncodeBody does not know; the test then sees a 500 instead
          // of a body that is silently unencoded.
          auto encoded = EncodeBody(f.body, f.encoding);
          if (!encoded) {
            ReplyJSON(res, 500, R"({"error":"cannot encode the scripted body"})");
            return true;
          }
          // Needed here as well, since dispatch returns right after a fault and does not reach its
          // own call.
          sendAsEncoded(req);
          res.set_header("Content-Encoding", f.encoding);
          res.set_content(*encoded, f.content_type);
        } else {
          res.set_content(f.body, f.content_type);
        }
        return true;
    }
    return false;
  }

  template <typename S>
  void install(S& s, bool is_tls) {
    // Headers and body leave in separate writes: without this each answer
    // would wait for the client's delayed acknowledgement (40 ms).
    s.set_tcp_nodelay(true);
    // High limits keep connections open across many requests, so a changed `remote_port` in the
    // records points to the client. They also let an idle connection hold a worker for up to 60 s,
    // which is why Stop shuts connections down itself.
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(60);
    s.set_read_timeout(60, 0);
    s.set_write_timeout(60, 0);
    // Keeps the pool at one thread or more; a negative number would otherwise turn into a huge
    // size_t.
    const size_t workers = static_cast<size_t>(std::max(1, options.worker_threads));
    s.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    auto h = [this, is_tls](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, is_tls); };
    // The library sees only catch-all patterns; the real routing is in dispatch, so routes can be
    // added while the server is listening.
    s.Get(".*", h);
    s.Post(".*", h);
    s.Put(".*", h);
    s.Patch(".*", h);
    s.Delete(".*", h);
    s.Options(".*", h);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

// Stops first, so the listener threads have been joined before the parties and the Impl they use
// are destroyed.
Server::~Server() { Stop(); }

// Brings the listeners up in a fixed order and returns a server that is ready for requests. An
// early failure return destroys the partly built server, which runs Stop.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  static std::atomic<int> counter{0};
  std::unique_ptr<Server> s(new Server());
  // The listener threads use this reference. The Impl is on the heap, so it stays where it is when
  // the unique_ptr is returned.
  Impl& impl = *s->impl_;
  impl.options = std::move(options);
  std::vector<std::string> dns_names = impl.options.extra_dns_names;
  if (!impl.options.service_domain.empty()) {
    // A certificate wildcard covers one label: "*.fake.localhost" matches
    // "management.fake.localhost" but not "westeurope.metrics.fake.localhost", hence the second
    // name.
    dns_names.push_back("*." + impl.options.service_domain);
    dns_names.push_back("*.metrics." + impl.options.service_domain);
  }
  // Process id plus counter keeps the names apart for several servers in one process and for test
  // processes running side by side.
  auto cert = IssueServerCertificate("server-" + std::to_string(::getpid()) + "-" + std::to_string(counter++),
                                     dns_names, impl.options.cert_flaw);
  if (!cert) return Fail(cert.error());
  impl.cert = *cert;
  impl.tls = std::make_unique<httplib::SSLServer>(impl.cert.cert_file.c_str(), impl.cert.key_file.c_str());
  if (!impl.tls->is_valid()) return Fail("fakeazure: the TLS server could not load its certificate");
  impl.install(*impl.tls, true);
  s->port_ = impl.tls->bind_to_any_port(impl.options.host);
  if (s->port_ <= 0) return Fail("fakeazure: cannot listen on " + impl.options.host);
  widenBacklog(s->port_);
  impl.tls_thread = std::thread([&impl] { impl.tls->listen_after_bind(); });
  if (impl.options.plain_http) {
    impl.plain = std::make_unique<httplib::Server>();
    impl.install(*impl.plain, false);
    impl.plain_port = impl.plain->bind_to_any_port(impl.options.host);
    if (impl.plain_port <= 0) return Fail("fakeazure: cannot listen on " + impl.options.host);
    widenBacklog(impl.plain_port);
    impl.plain_thread = std::thread([&impl] { impl.plain->listen_after_bind(); });
  }
  // Waits up to 2000 rounds of 1 ms for the accept loops, which start on their own threads.
  for (int i = 0; i < 2000; ++i) {
    if (impl.tls->is_running() && (!impl.plain || impl.plain->is_running())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The parties come last and keep to this order: if two register overlapping patterns while being
  // built, the later one wins.
  s->entra_ = std::make_unique<Entra>(*s);
  s->arm_ = std::make_unique<ResourceManager>(*s);
  s->editor_lists_ = std::make_unique<EditorLists>(*s);
  s->resource_graph_ = std::make_unique<ResourceGraph>(*s);
  s->workspace_query_ = std::make_unique<WorkspaceQuery>(*s);
  s->batch_ = std::make_unique<MetricsBatch>(*s);
  return s;
}


void Server::Stop() {
  // The exchange lets one caller through, so calling Stop and then destroying the server is fine.
  // It also sets the flag before anything is joined, which frees workers held in a fault.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->tls) impl_->tls->stop();
  if (impl_->plain) impl_->plain->stop();
  // Comes after the listeners have been told to stop and before the joins, which would otherwise
  // wait for idle kept-alive connections to time out.
  shutdownAccepted(port_);
  if (impl_->plain) shutdownAccepted(impl_->plain_port);
  if (impl_->tls_thread.joinable()) impl_->tls_thread.join();
  if (impl_->plain_thread.joinable()) impl_->plain_thread.join();
}

std::string Server::BaseURL() const { return "https://localhost:" + std::to_string(port_); }

std::string Server::PlainURL() const {
  return impl_->plain ? "http://localhost:" + std::to_string(impl_->plain_port) : std::string();
}

std::string Server::ServiceURL(const std::string& service) const {
  if (impl_->options.service_domain.empty()) return BaseURL();
  return "https://" + service + "." + impl_->options.service_domain + ":" + std::to_string(port_);
}

// Without a service domain the endpoints share one host, so only the request path tells the
// services apart.
std::string Server::CustomCloudsJSON(const std::string& name) const {
  nlohmann::json cloud = {
      {"name", name},
      {"displayName", name},
      {"aadAuthority", BaseURL() + "/"},
      {"properties",
       {{"resourceManager", ServiceURL("management") + "/"},
        {"logAnalytics", ServiceURL("loganalytics") + "/"},
        {"portal", ServiceURL("portal")},
        {"metricsDataPlane", ServiceURL("metrics")}}},
  };
  return nlohmann::json::array({cloud}).dump();
}

const std::string& Server::CAFile() const { return SharedTestCA().ca_file; }
const std::string& Server::CAPem() const { return SharedTestCA().ca_pem; }

// May be called while requests are served. An invalid pattern makes std::regex throw, and the
// route list then stays as it was.
void Server::Route(const std::string& method, const std::string& path_pattern, Handler handler, bool icase) {
  std::lock_guard lock(impl_->mu);
  const auto flags = icase ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript;
  impl_->routes.push_back({method, std::regex(path_pattern, flags), std::move(handler)});
}

void Server::Script(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[path].push_back(std::move(fault));
}

// A fault that a request has already taken runs to its end, because dispatch works on a copy.
void Server::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::ClearScripts(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.erase(path);
}

// Returns a copy, so the caller can examine it while workers go on recording.
std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Compares the decoded path without the query, the same form that Script uses.
std::vector<RecordedRequest> Server::RequestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

// A non-empty KV_FIXTURES_DIR takes precedence over the source directory compiled in. Files are
// read in binary mode, so their bytes arrive unchanged.
Result<std::string> Server::Fixture(const std::string& name) {
  std::string dir;
  if (const char* env = std::getenv("KV_FIXTURES_DIR"); env && *env) {
    dir = env;
  } else {
#ifdef KV_SOURCE_DIR
    dir = std::string(KV_SOURCE_DIR) + "/tests/fixtures";
#endif
  }
  std::ifstream f(dir + "/" + name, std::ios::binary);
  if (!f) return Fail("fixture not found: " + name);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kv::fakeazure
