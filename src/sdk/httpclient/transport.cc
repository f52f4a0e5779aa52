#include "sdk/httpclient/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <vector>

#include "base/byte_words.h"
#include "base/format.h"
#include "base/time_math.h"
#include "base/url.h"
#include "sdk/httpclient/response_head.h"

namespace kv::sdk::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting transfer looks at its context.
constexpr auto kPollInterval = std::chrono::milliseconds(25);
// Idle easy handles kept for reuse; more are closed when returned.
constexpr size_t kMaxPooledHandles = 64;
// URL heads whose parse a transport keeps.
constexpr size_t kMaxOrigins = 64;

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One easy handle with the multi handle that drives it, so a transfer can
// wait in short steps and look at its context in between. The options that
// every request of the transport shares are set once per handle (again only
// when the scheme changes, since time limits and roots depend on it); a
// request sets its own options and clears what the one before it left.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::chrono::steady_clock::time_point idle_since;  // when it was returned
  std::optional<bool> configured_https;              // the scheme the shared options are set for
  // What the last request left set beyond the shared options.
  bool custom_method = false;  // anything but a plain GET
  bool connect_to = false;
  bool request_target = false;
  bool raw_encoding = false;
  std::string proxy;  // "" is set with the shared options: no proxy
  // The origin libcurl was last given as the URL of a split request: the
  // requests to one host give it the same one, which libcurl would copy again.
  std::string split_origin;
  // The request's header lines as libcurl reads them, kept with the handle
  // so that a request builds its list without allocating.
  std::string header_text;
  std::vector<size_t> header_starts;
  std::vector<curl_slist> header_nodes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};
using HandlePtr = std::unique_ptr<Handle>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> readPEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();
  return out;
}

// The certificates of a PEM file, read once per process for each file name:
// every service client of every datasource instance makes a transport, and
// the file (a whole CA bundle, often) is the same for all of them.
std::shared_ptr<const std::vector<X509Ptr>> certificateFile(const std::string& file) {
  static std::mutex mu;
  static auto* read = new std::map<std::string, std::shared_ptr<const std::vector<X509Ptr>>>();
  std::lock_guard lock(mu);
  auto& certs = (*read)[file];
  if (!certs) {
    auto parsed = std::make_shared<std::vector<X509Ptr>>();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (bio) {
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) parsed->emplace_back(x);
    }
    ERR_clear_error();
    certs = std::move(parsed);
  }
  return certs;
}

Status checkClientKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto certs = readPEMCertificates(cert_pem);
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  const bool match = X509_check_private_key(certs.front().get(), key) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!match) return Fail("tls: private key does not match public key");
  return {};
}

std::string methodTitle(std::string_view method) {
  std::string out = base::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The URL for messages, with any password hidden.
std::string redactedURL(const std::string& url) {
  static const std::regex userinfo(R"(^([a-zA-Z][a-zA-Z0-9+.-]*://[^/@:]*):[^/@]*@)");
  return std::regex_replace(url, userinfo, "$1:xxxxx@", std::regex_constants::format_first_only);
}

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // explicit or the scheme's default
};

// The part of a URL before its path, query and fragment: where scheme,
// host and port all stand. The whole text when it has no "://".
std::string_view headOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return url;
  return url.substr(0, base::AuthorityEnd(url, sep + 3));
}

std::optional<URLParts> parseURL(std::string_view url) {
  // curl is given only the head, since checking a long query string costs
  // it more than the rest of the request does.
  const std::string head(headOf(url));
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, head.c_str(), 0) == CURLUE_OK) {
    URLParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = base::ToLower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      p.host = part;
      curl_free(part);
      if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = part;
      curl_free(part);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// A URL split for libcurl: the origin ("scheme://authority/") and the
// request target (path and query) that libcurl would send for the whole URL
// on a direct connection. The origin is the URL's first `origin_end` bytes
// and a "/"; the target is its bytes from `target_begin` to `target_end`,
// after a "/" when `root` is set (a URL without a path).
struct SplitURL {
  size_t origin_end = 0;
  size_t target_begin = 0;
  size_t target_end = 0;
  bool root = false;
};

// The split, when the target can be told without libcurl: printable ASCII
// that libcurl leaves as it is, and no dot segment for it to remove.
// libcurl rebuilds the URL it is given several times per request through
// its printf, a character at a time, which for a long query costs more than
// the rest of the request does; given only the origin, with the target
// handed over whole, it sends the same request.
std::optional<SplitURL> splitForDirectRequest(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const size_t start = base::AuthorityEnd(url, sep + 3);
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find('#'));
  using namespace base::words;
  size_t i = 0;
#if defined(__SSE2__)
  {
    const __m128i space = _mm_set1_epi8(0x21), del = _mm_set1_epi8(0x7f), backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= rest.size(); i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rest.data() + i));
      // Compared as signed bytes, 0x80 and up are below the space too.
      const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, backslash)));
      if (_mm_movemask_epi8(bad) != 0) return std::nullopt;
    }
  }
#endif
  for (; i < rest.size(); ++i) {
    if (i + 8 <= rest.size()) {
      const uint64_t w = Load(rest.data() + i);
      if (!(AnyByteBelow(w, 0x21) | AnyByteIs(w, 0x7f) | AnyHighByte(w) | AnyByteIs(w, '\\'))) {
        i += 7;
        continue;
      }
    }
    const char c = rest[i];
    if (c <= ' ' || c >= 0x7f || c == '\\') return std::nullopt;
  }
  const std::string_view path = rest.substr(0, rest.find('?'));
  for (size_t at = path.find("/."); at != std::string_view::npos; at = path.find("/.", at + 1)) {
    const std::string_view seg = path.substr(at + 1, path.find('/', at + 1) - (at + 1));
    if (seg == "." || seg == "..") return std::nullopt;
  }
  return SplitURL{start, start, start + rest.size(), path.empty()};
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = base::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// One NO_PROXY entry against a host and port.
bool noProxyMatches(std::string entry, const URLParts& u) {
  entry = base::ToLower(base::TrimSpace(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  const std::string host = base::ToLower(u.host);
  // CIDR block.
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    const std::string net = entry.substr(0, slash);
    const int bits = std::atoi(entry.c_str() + slash + 1);
    in_addr n4{}, h4{};
    if (inet_pton(AF_INET, net.c_str(), &n4) == 1 && inet_pton(AF_INET, host.c_str(), &h4) == 1) {
      if (bits <= 0) return true;
      const uint32_t mask = bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
      return (ntohl(n4.s_addr) & mask) == (ntohl(h4.s_addr) & mask);
    }
    in6_addr n6{}, h6{};
    if (inet_pton(AF_INET6, net.c_str(), &n6) == 1 && inet_pton(AF_INET6, host.c_str(), &h6) == 1) {
      int left = bits;
      for (int i = 0; i < 16 && left > 0; ++i, left -= 8) {
        const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
        if ((n6.s6_addr[i] & mask) != (h6.s6_addr[i] & mask)) return false;
      }
      return true;
    }
    return false;
  }
  // host[:port], with an optional leading "." or "*." for sub-domains.
  std::string port;
  if (entry.front() != '[') {
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
  } else if (auto close = entry.find(']'); close != std::string::npos) {
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  }
  if (!port.empty() && port != u.port) return false;
  if (entry.starts_with("*.")) entry = entry.substr(1);
  if (entry.starts_with(".")) return host.ends_with(entry) || host == entry.substr(1);
  return host == entry || host.ends_with("." + entry);
}

std::string firstEnv(const char* upper, const char* lower) {
  std::string v = getenvText(upper);
  return v.empty() ? getenvText(lower) : v;
}

// The proxy settings of the environment. A transport reads them when it is
// made, not for every request.
struct ProxyEnvironment {
  std::string https;
  std::string http;
  std::string no_proxy;
  bool cgi = false;  // a CGI program must not trust HTTP_PROXY: a client can set it as a header
};

ProxyEnvironment readProxyEnvironment() {
  return ProxyEnvironment{firstEnv("HTTPS_PROXY", "https_proxy"), firstEnv("HTTP_PROXY", "http_proxy"),
                          firstEnv("NO_PROXY", "no_proxy"), std::getenv("REQUEST_METHOD") != nullptr};
}

std::string proxyFor(const URLParts& u, const ProxyEnvironment& env) {
  if (u.host.empty() || isLoopbackHost(u.host)) return "";
  std::string proxy;
  if (u.scheme == "https") {
    proxy = env.https;
  } else if (u.scheme == "http" && !env.cgi) {
    proxy = env.http;
  }
  if (proxy.empty()) return "";
  const std::string& no_proxy = env.no_proxy;
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    if (noProxyMatches(no_proxy.substr(start, comma - start), u)) return "";
    start = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace

std::string ProxyFromEnvironment(const std::string& url) {
  auto u = parseURL(url);
  if (!u) return "";
  return proxyFor(*u, readProxyEnvironment());
}

namespace {

// What the requests to one URL head share, worked out on the first of them.
struct Origin {
  URLParts parts;
  std::string place_key;    // scheme://host:port, for MaxConnsPerHost
  std::string proxy;        // "" for none
  std::string curl_origin;  // the head and "/", what libcurl is given of a split URL
};

}  // namespace

TransportOptions PlainTransportOptions() {
  TransportOptions o;
  o.Timeouts.Timeout = std::chrono::nanoseconds(0);
  o.Timeouts.DialTimeout = 30s;
  return o;
}

struct Transport::Impl {
  TransportOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<HandlePtr> idle;

  ProxyEnvironment proxy_env;
  // The hosts libcurl itself keeps off the proxy it is given, as it would
  // read them from the environment for every request.
  std::string curl_no_proxy;
  std::mutex origins_mu;
  std::vector<std::pair<std::string, std::shared_ptr<const Origin>>> origins;

  // In-flight exchanges per scheme://host:port, for MaxConnsPerHost.
  std::mutex hosts_mu;
  std::condition_variable hosts_cv;
  std::map<std::string, int64_t> in_flight;

  // Extra trusted roots from SSL_CERT_FILE and SSL_CERT_DIR.
  std::shared_ptr<const std::vector<X509Ptr>> env_roots;
  std::vector<std::string> env_root_dirs;
  std::once_flag roots_once;
  X509_STORE* roots_store = nullptr;

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
    if (roots_store) X509_STORE_free(roots_store);
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].unlock();
  }

  // The trusted roots of the transport's connections: the system's, from
  // where libcurl reads them, and those of SSL_CERT_FILE and SSL_CERT_DIR.
  // libcurl would read and parse the whole system bundle again for every
  // new connection (and keep a copy per handle pool, about 1 MiB each); the
  // store is built once, on the first connection, and shared. Its flags are
  // those libcurl gives the stores it builds.
  X509_STORE* roots() {
    std::call_once(roots_once, [this] {
      X509_STORE* store = X509_STORE_new();
      if (!store) return;
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      if (info && info->cainfo) X509_STORE_load_file(store, info->cainfo);
      if (info && info->capath) X509_STORE_load_path(store, info->capath);
      if (env_roots) {
        for (const auto& cert : *env_roots) X509_STORE_add_cert(store, cert.get());
      }
      for (const auto& dir : env_root_dirs) X509_STORE_load_path(store, dir.c_str());
      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      ERR_clear_error();
      roots_store = store;
    });
    return roots_store;
  }

  static CURLcode installRoots(CURL*, void* ssl_ctx, void* userptr) {
    X509_STORE* store = static_cast<Impl*>(userptr)->roots();
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }

  Handle* acquire() {
    std::vector<HandlePtr> expired;
    HandlePtr reused;
    {
      std::lock_guard lock(pool_mu);
      // Handles are reused last-in first-out, so the oldest idle ones sit at
      // the front. A handle idle for longer than a connection may stay idle
      // is closed as well: each holds descriptors (the multi handle's wake-up
      // pair), and after a burst the pool would otherwise keep them for good.
      if (const auto ttl = options.Timeouts.IdleConnTimeout; ttl > std::chrono::nanoseconds::zero()) {
        const auto now = std::chrono::steady_clock::now();
        auto it = idle.begin();
        while (it != idle.end() && now - (*it)->idle_since > ttl) ++it;
        expired.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(it));
        idle.erase(idle.begin(), it);
      }
      if (!idle.empty()) {
        reused = std::move(idle.back());
        idle.pop_back();
      }
    }
    expired.clear();
    if (reused) return reused.release();
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    if (!h->easy || !h->multi) return nullptr;
    // The shared pool is trimmed by the limit of the multi handle that
    // returns a connection, which is four per easy handle unless set: with
    // one easy handle per multi, concurrent exchanges would close all but
    // four connections and every later wave would open new ones.
    const int64_t max_idle = options.Timeouts.MaxIdleConns;
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle > 0 ? max_idle : 0));
    return h.release();
  }

  void release(Handle* raw) {
    HandlePtr h(raw);
    h->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxPooledHandles) idle.push_back(std::move(h));
  }

  // The shared facts of the URL's head, or nothing when the URL cannot be
  // sent (no host, or a scheme other than http and https).
  std::shared_ptr<const Origin> originOf(const std::string& url) {
    const std::string_view head = headOf(url);
    {
      std::lock_guard lock(origins_mu);
      for (const auto& [key, origin] : origins) {
        if (key == head) return origin;
      }
    }
    auto parts = parseURL(head);
    if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) return nullptr;
    auto origin = std::make_shared<Origin>();
    origin->place_key = parts->scheme + "://" + parts->host + ":" + parts->port;
    origin->proxy = options.Dialer ? std::string() : options.Proxy ? *options.Proxy : proxyFor(*parts, proxy_env);
    origin->curl_origin = std::string(head) + "/";
    origin->parts = std::move(*parts);
    std::lock_guard lock(origins_mu);
    // A client talks to a few hosts; one that reaches many starts over
    // rather than keep every head it met.
    if (origins.size() >= kMaxOrigins) origins.clear();
    origins.emplace_back(std::string(head), origin);
    return origin;
  }
};

namespace {

// Room kept after the body: decoders that read past the end in wide steps
// (simdjson wants 64 bytes) then take the body as it is, without a copy.
constexpr size_t kBodyTailRoom = 64;
// The most a Content-Length may reserve before any byte arrived.
constexpr int64_t kMaxBodyReservation = 64 << 20;
// The largest block of a body whose length was not known.
constexpr size_t kMaxBodyBlock = 64 << 10;

// The body as it arrives. An announced length sizes one buffer up front.
// Without one (a chunked answer, or a body decoded on the way in that
// outgrows the length of its encoded form) the bytes go into blocks, none
// copied while the answer arrives, joined once at the end into a buffer of
// the body's size and the tail room. Doubling one buffer instead copies all
// that came so far at every step, about 1.4 times a 745 KB body over seven
// steps, and leaves it in up to twice the room it needs.
class BodyBuffer {
 public:
  void Reserve(size_t n) { current_.reserve(n); }
  size_t size() const { return size_; }

  void Append(const char* data, size_t n) {
    if (!current_.empty() && current_.capacity() - current_.size() < n) {
      // Blocks grow with the body, so a small answer stays in one or two.
      const size_t block = std::max(n, std::min(kMaxBodyBlock, size_));
      blocks_.push_back(std::move(current_));
      current_ = std::string();
      current_.reserve(block);
    }
    current_.append(data, n);
    size_ += n;
  }

  std::string Take() {
    if (blocks_.empty()) return std::move(current_);
    std::string all;
    all.reserve(size_ + kBodyTailRoom);
    for (const std::string& b : blocks_) all.append(b);
    all.append(current_);
    blocks_.clear();
    current_.clear();
    return all;
  }

 private:
  std::vector<std::string> blocks_;
  std::string current_;
  size_t size_ = 0;
};

// What the callbacks of one exchange fill in.
struct Exchange {
  Response resp;
  BodyBuffer body;
  int64_t limit = 0;
  bool too_large = false;
  bool headers_done = false;
};

// Sizes the body buffer once from the announced length, so a large answer
// is neither grown step by step nor copied again for its decoder.
void reserveBody(Exchange* x) {
  const std::string announced = x->resp.header.Get("Content-Length");
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), n);
  if (announced.empty() || ec != std::errc() || ptr != announced.data() + announced.size() || n <= 0) return;
  n = std::min(n, kMaxBodyReservation);
  if (x->limit > 0) n = std::min(n, x->limit);
  x->body.Reserve(static_cast<size_t>(n) + kBodyTailRoom);
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  switch (ReadResponseHeadLine(x->resp, std::string_view(data, len))) {
    case HeadLine::kStatus:
      x->headers_done = false;  // a new answer begins (after a 1xx)
      break;
    case HeadLine::kEnd:
      x->headers_done = true;
      reserveBody(x);
      break;
    case HeadLine::kField:
    case HeadLine::kOther:
      break;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  if (x->limit > 0 && static_cast<int64_t>(x->body.size() + len) > x->limit) {
    // Keep what fits: the caller gets the first `limit` bytes, then the error.
    x->body.Append(data, static_cast<size_t>(x->limit) - x->body.size());
    x->too_large = true;
    return 0;  // any count other than len stops the transfer
  }
  x->body.Append(data, len);
  return len;
}

long toMillis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

long toSeconds(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The errno of the failure: the one named in curl's message (the text of the
// failed call), else "errno N" in it, else the last one curl recorded.
long osErrno(CURL* easy, std::string_view errbuf) {
  for (int e : {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ETIMEDOUT, EPIPE}) {
    if (errbuf.find(std::strerror(e)) != std::string_view::npos) return e;
  }
  if (auto pos = errbuf.rfind("errno "); pos != std::string_view::npos) {
    if (long n = std::atol(std::string(errbuf.substr(pos + 6)).c_str()); n > 0) return n;
  }
  long e = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &e);
  return e;
}

std::string errnoText(long e) {
  std::string s = std::strerror(static_cast<int>(e));
  return base::ToLower(s);
}

struct Outcome {
  CURLcode rc = CURLE_OK;
  bool ctx_done = false;
  bool header_timeout = false;
};

Error transferError(const Request& req, const Outcome& out, CURL* easy, const char* errbuf, const Context& ctx) {
  const std::string prefix = methodTitle(req.method) + " " + base::Quote(redactedURL(req.url)) + ": ";
  if (out.ctx_done) {
    Error cause = ctx.Err();
    if (!cause) cause = ErrCanceled();
    return Error::WithFacts(prefix + cause.Message(), ErrorFacts{.url_error = true}, cause);
  }
  if (out.header_timeout) {
    return Error::WithFacts(prefix + "timeout awaiting response headers",
                            ErrorFacts{.timeout = true, .network_op = true, .url_error = true});
  }
  std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(out.rc));
  ErrorFacts f{.url_error = true};
  switch (out.rc) {
    case CURLE_OPERATION_TIMEDOUT:
      f.timeout = true;
      f.network_op = true;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.dns_not_found = true;
      f.network_op = true;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR: {
      f.network_op = true;
      const long e = osErrno(easy, detail);
      f.sys_errno = static_cast<int>(e);
      if (e != 0 && detail.find(std::strerror(static_cast<int>(e))) == std::string::npos) {
        detail += ": " + errnoText(e);
      }
      if (e == 0 && detail.find("unexpected eof") != std::string::npos) f.eof = true;
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      f.tls_verification = true;
      f.network_op = true;
      detail = "tls: failed to verify certificate: " + detail;
      break;
    case CURLE_GOT_NOTHING:
      f.eof = true;
      f.network_op = true;
      detail = "EOF (" + detail + ")";
      break;
    case CURLE_PARTIAL_FILE:
      f.eof = true;
      f.network_op = true;
      detail = "unexpected EOF (" + detail + ")";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      break;
    default:
      f.network_op = true;
      break;
  }
  return Error::WithFacts(prefix + detail, f);
}

bool isDecodedEncoding(std::string_view enc) {
  const std::string e = base::ToLower(base::TrimSpace(enc));
  return e == "gzip" || e == "x-gzip" || e == "deflate" || e == "br" || e == "zstd";
}

int sslVersionMin(uint16_t v) {
  switch (v) {
    case kTLSVersion10: return CURL_SSLVERSION_TLSv1_0;
    case kTLSVersion11: return CURL_SSLVERSION_TLSv1_1;
    case kTLSVersion12: return CURL_SSLVERSION_TLSv1_2;
    case kTLSVersion13: return CURL_SSLVERSION_TLSv1_3;
    default: return CURL_SSLVERSION_DEFAULT;
  }
}

long sslVersionMax(uint16_t v) {
  switch (v) {
    case kTLSVersion10: return CURL_SSLVERSION_MAX_TLSv1_0;
    case kTLSVersion11: return CURL_SSLVERSION_MAX_TLSv1_1;
    case kTLSVersion12: return CURL_SSLVERSION_MAX_TLSv1_2;
    case kTLSVersion13: return CURL_SSLVERSION_MAX_TLSv1_3;
    default: return CURL_SSLVERSION_MAX_DEFAULT;
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What libcurl's socket callbacks need to open a connection through a
// Dialer, and what they leave behind when the dial fails.
struct DialState {
  Dialer* dialer = nullptr;
  const Context* ctx = nullptr;
  std::string host;  // what the connection must reach
  std::string port;
  Error error;
};

// Time for libcurl to connect the handed-over socket once the callback
// returns; it does so at once.
constexpr auto kHandoverLimit = std::chrono::seconds(10);

// Dials through the dialer and hands the tunnel to libcurl. This libcurl
// ignores CURL_SOCKOPT_ALREADY_CONNECTED and connects every socket it gets,
// so the tunnel is offered on a one-connection loopback listener that the
// callback points the connection at.
curl_socket_t openDialedSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* d = static_cast<DialState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto tunnel = d->dialer->Dial(*d->ctx, d->host, d->port);
  if (!tunnel) {
    d->error = tunnel.error();
    return CURL_SOCKET_BAD;
  }
  sockaddr_in handover{};
  auto client = StartLoopbackRelay(*tunnel, handover, kHandoverLimit);
  if (!client) {
    d->error = client.error();
    return CURL_SOCKET_BAD;
  }
  address->family = AF_INET;
  address->socktype = SOCK_STREAM;
  address->protocol = IPPROTO_TCP;
  address->addrlen = sizeof handover;
  std::memcpy(&address->addr, &handover, sizeof handover);
  return *client;
}

// host:port as CURLOPT_CONNECT_TO writes it.
std::string connectToEndpoint(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

const TransportOptions& Transport::options() const { return impl_->options; }

Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  globalInit();
  if (options.TLS) {
    const TLSOptions& tls = *options.TLS;
    if (!tls.CACertificate.empty() && readPEMCertificates(tls.CACertificate).empty()) {
      return Fail("failed to parse TLS CA PEM certificate");
    }
    if (!tls.ClientCertificate.empty() && !tls.ClientKey.empty()) {
      if (auto st = checkClientKeyPair(tls.ClientCertificate, tls.ClientKey); !st) return Fail(st.error());
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->proxy_env = readProxyEnvironment();
  // libcurl's order: the lower-case name wins, even when empty.
  impl->curl_no_proxy = std::getenv("no_proxy") ? getenvText("no_proxy") : getenvText("NO_PROXY");
  impl->share = curl_share_init();
  if (!impl->share) return Fail("failed to create the HTTP connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  if (const std::string file = getenvText("SSL_CERT_FILE"); !file.empty()) impl->env_roots = certificateFile(file);
  if (const std::string dirs = getenvText("SSL_CERT_DIR"); !dirs.empty()) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      if (colon > start) impl->env_root_dirs.push_back(dirs.substr(start, colon - start));
      start = colon + 1;
    }
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Next Transport::AsNext() {
  auto self = shared_from_this();
  return [self](const Context& ctx, Request& req) { return self->RoundTrip(ctx, req); };
}

namespace {

// The error of a request that fails before anything is sent.
Error requestError(const Request& req, const std::string& why, Error cause = {}) {
  return Error::WithFacts(methodTitle(req.method) + " " + base::Quote(redactedURL(req.url)) + ": " + why,
                          ErrorFacts{.url_error = true}, std::move(cause));
}

// Why a URL this transport cannot send to is refused; `origin` is what the
// transport made of the URL (nothing when it cannot be sent).
Status checkRequest(const Context& ctx, const Request& req, const Origin* origin) {
  if (Error e = ctx.Err()) return Fail(requestError(req, e.Message(), e));
  if (origin) return {};
  auto parts = parseURL(req.url);
  return Fail(requestError(req, !parts || parts->host.empty() ? "invalid URL"
                                                             : "unsupported protocol scheme " + base::Quote(parts->scheme)));
}

// A place among the exchanges in flight to one scheme://host:port, held
// until the exchange ends; none is held without a limit.
class HostPlace {
 public:
  HostPlace(std::mutex& mu, std::condition_variable& cv, std::map<std::string, int64_t>& in_flight,
            const std::string& key)
      : mu_(mu), cv_(cv), in_flight_(in_flight), key_(key) {}
  HostPlace(const HostPlace&) = delete;
  HostPlace& operator=(const HostPlace&) = delete;
  ~HostPlace() {
    if (!held_) return;
    {
      std::lock_guard lock(mu_);
      if (--in_flight_[key_] <= 0) in_flight_.erase(key_);
    }
    cv_.notify_one();
  }

  // Waits for a free place, watching the context.
  Status Take(const Context& ctx, const Request& req, int64_t limit) {
    std::unique_lock lock(mu_);
    while (in_flight_[key_] >= limit) {
      if (Error e = ctx.Err()) return Fail(requestError(req, e.Message(), e));
      cv_.wait_for(lock, kPollInterval);
    }
    ++in_flight_[key_];
    held_ = true;
    return {};
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::map<std::string, int64_t>& in_flight_;
  const std::string& key_;
  bool held_ = false;
};

// Where libcurl is sent: the URL (with the TLS server name as its host when
// one is set that differs), the Host header, and the redirect of the
// connection to the real address or to a dialer's tunnel.
struct Target {
  bool renamed = false;  // the URL holds the TLS server name: `rewritten`
  std::string rewritten;
  std::string host_header;
  std::string connect_to;
  std::unique_ptr<curl_slist, SlistFree> connect_to_list;

  const std::string& url(const Request& req) const { return renamed ? rewritten : req.url; }
};

void targetOf(const TransportOptions& opt, const Request& req, const URLParts& parts, const Context& ctx,
              DialState& dial, Target& t) {
  t.host_header = req.host;
  curl_slist* connect_to_list = nullptr;
  const bool https = parts.scheme == "https";
  if (https && opt.TLS && !opt.TLS->ServerName.empty() && base::ToLower(opt.TLS->ServerName) != base::ToLower(parts.host)) {
    // Name the server in SNI and in the certificate check while still
    // connecting to the URL's host: the URL gets the server name and the
    // connection is redirected to the real address.
    CURLU* u = curl_url();
    curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* orig_host = nullptr;
    curl_url_get(u, CURLUPART_HOST, &orig_host, 0);
    char* orig_port = nullptr;
    curl_url_get(u, CURLUPART_PORT, &orig_port, 0);
    if (t.host_header.empty()) {
      t.host_header = orig_host ? orig_host : "";
      if (orig_port) t.host_header += std::string(":") + orig_port;
    }
    t.connect_to = opt.TLS->ServerName + ":" + parts.port + ":" + (orig_host ? orig_host : "") + ":" + parts.port;
    curl_url_set(u, CURLUPART_HOST, opt.TLS->ServerName.c_str(), 0);
    char* rewritten = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
      t.rewritten = rewritten;
      t.renamed = true;
      curl_free(rewritten);
    }
    if (orig_host) curl_free(orig_host);
    if (orig_port) curl_free(orig_port);
    curl_url_cleanup(u);
    connect_to_list = curl_slist_append(nullptr, t.connect_to.c_str());
  }
  if (opt.Dialer) {
    // The dialer reaches the URL's host itself (a proxy resolves the name),
    // so libcurl is pointed at a numeric placeholder that needs no lookup
    // and is never connected to: the socket callback hands over the dialed
    // tunnel instead.
    dial.dialer = opt.Dialer.get();
    dial.ctx = &ctx;
    dial.host = parts.host;
    dial.port = parts.port;
    const std::string curl_host = connect_to_list ? opt.TLS->ServerName : parts.host;
    t.connect_to = connectToEndpoint(curl_host, parts.port) + ":127.0.0.1:" + parts.port;
    if (connect_to_list) curl_slist_free_all(connect_to_list);
    connect_to_list = curl_slist_append(nullptr, t.connect_to.c_str());
  }
  t.connect_to_list.reset(connect_to_list);
}

// The "Accept-Encoding" line libcurl writes for CURLOPT_ACCEPT_ENCODING ""
// (every coding it decodes, in its own order), when this libcurl is one whose
// list is known; "" otherwise.
std::string_view curlAcceptEncodingLine() {
  static const std::string line = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || info->version_num >= 0x080000 || !(info->features & CURL_VERSION_LIBZ)) return std::string();
    std::string codings = "deflate, gzip";
    if (info->features & CURL_VERSION_BROTLI) codings += ", br";
    if (info->features & CURL_VERSION_ZSTD) codings += ", zstd";
    return "Accept-Encoding: " + codings;
  }();
  return line;
}

// The request's own headers, then blanks that stop libcurl from adding
// headers of its own that the caller did not ask for. The list lives in the
// handle's buffers until the next request on it.
//
// Without a proxy, libcurl's own "Accept-Encoding" line is the last it
// writes before the list, so the same line at the list's head goes out in
// the same place; libcurl then skips formatting it twice per request
// through its printf, one byte at a time. It still decodes the answer,
// since CURLOPT_ACCEPT_ENCODING stays set. "Expect:" matters only to a
// request that sends a body: libcurl never adds it to any other.
curl_slist* headerList(Handle& h, const Request& req, const std::string& host_header, bool sends_body,
                       bool via_proxy) {
  std::string& text = h.header_text;
  std::vector<size_t>& starts = h.header_starts;
  text.clear();
  starts.clear();
  const auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    starts.push_back(text.size());
    text.append(a).append(b).append(c).push_back('\0');
  };
  if (const std::string_view ae = curlAcceptEncodingLine(); !via_proxy && !ae.empty() && !req.header.Has("Accept-Encoding")) {
    line(ae);
  }
  for (const auto& [name, values] : req.header) {
    if (base::EqualFold(name, "Host")) continue;
    for (const auto& v : values) {
      if (v.empty()) {
        line(name, ";");
      } else {
        line(name, ": ", v);
      }
    }
  }
  if (!host_header.empty()) line("Host: ", host_header);
  if (!req.header.Has("Accept")) line("Accept:");
  if (sends_body && !req.header.Has("Expect")) line("Expect:");
  if (sends_body && !req.header.Has("Content-Type")) line("Content-Type:");
  // The text is complete: its lines no longer move.
  std::vector<curl_slist>& nodes = h.header_nodes;
  nodes.resize(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    nodes[i].data = text.data() + starts[i];
    nodes[i].next = i + 1 < starts.size() ? &nodes[i + 1] : nullptr;
  }
  return nodes.empty() ? nullptr : nodes.data();
}

void setTimeouts(CURL* easy, const TimeoutOptions& t, bool https) {
  auto connect_limit = t.DialTimeout;
  if (https && t.DialTimeout > 0ns && t.TLSHandshakeTimeout > 0ns) connect_limit += t.TLSHandshakeTimeout;
  if (connect_limit > 0ns) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, toMillis(connect_limit));
  if (t.Timeout > 0ns) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, toMillis(t.Timeout));
  if (t.ExpectContinueTimeout > 0ns) curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, toMillis(t.ExpectContinueTimeout));
  if (t.KeepAlive > 0ns) {
    const long secs = std::max(1L, toSeconds(t.KeepAlive));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // An idle connection older than this is not reused; zero keeps it as long
  // as the server does.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, t.IdleConnTimeout > 0ns ? std::max(1L, toSeconds(t.IdleConnTimeout)) : 86400L * 365);
  if (t.MaxIdleConns > 0) curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, static_cast<long>(t.MaxIdleConns));
}

// The TLS options; without roots of its own the transport's shared store
// is what verifies the server.
void setTLS(CURL* easy, const TransportOptions& opt, bool https, curl_ssl_ctx_callback install_roots,
            void* roots_owner) {
  if (opt.TLS) {
    const TLSOptions& tls = *opt.TLS;
    if (tls.InsecureSkipVerify) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.CACertificate.empty()) {
      curl_blob ca{const_cast<char*>(tls.CACertificate.data()), tls.CACertificate.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!tls.ClientCertificate.empty() && !tls.ClientKey.empty()) {
      curl_blob cert{const_cast<char*>(tls.ClientCertificate.data()), tls.ClientCertificate.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(tls.ClientKey.data()), tls.ClientKey.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    }
    if (tls.MinVersion != 0 || tls.MaxVersion != 0) {
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(sslVersionMin(tls.MinVersion)) | sslVersionMax(tls.MaxVersion));
    }
  }
  const bool custom_roots = opt.TLS && !opt.TLS->CACertificate.empty();
  const bool verifies = !(opt.TLS && opt.TLS->InsecureSkipVerify);
  if (https && verifies && !custom_roots) {
    // libcurl reads no roots of its own: the shared store goes in instead.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_roots);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots_owner);
  }
}

// The options every request of the transport shares, for one scheme. A
// handle set up for the other scheme starts again from libcurl's defaults.
void configure(Handle& h, const TransportOptions& opt, bool https, CURLSH* share, const std::string& no_proxy,
               curl_ssl_ctx_callback install_roots, void* roots_owner) {
  CURL* easy = h.easy;
  if (h.configured_https) curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy is no proxy, whatever libcurl would read from the
  // environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Without it libcurl reads "no_proxy" and "NO_PROXY" from the environment
  // for every request; the value is the one they had when the transport
  // was made, like the rest of its proxy settings.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  if (opt.Dialer) curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openDialedSocket);
  setTimeouts(easy, opt.Timeouts, https);
  setTLS(easy, opt, https, install_roots, roots_owner);
  h.configured_https = https;
  h.custom_method = false;
  h.connect_to = false;
  h.request_target = false;
  h.raw_encoding = false;
  h.proxy.clear();
  h.split_origin.clear();
}

// The request itself: where it goes, through which proxy, its method,
// headers and body, and where the answer is collected. Options the last
// request on the handle set and this one does not want go back to the
// defaults.
void setRequest(Handle& h, const Origin& origin, const Request& req, const Target& target, const std::string& method,
                bool sends_body, curl_slist* headers, Exchange& x, DialState& dial, bool dialer) {
  CURL* easy = h.easy;
  const std::string& url = target.url(req);
  // Through an HTTP proxy the target is the whole URL: libcurl writes it.
  const std::optional<SplitURL> split = origin.proxy.empty() ? splitForDirectRequest(url) : std::nullopt;
  if (split) {
    if (target.renamed) {
      curl_easy_setopt(easy, CURLOPT_URL, (url.substr(0, split->origin_end) + "/").c_str());
      h.split_origin.clear();
    } else if (h.split_origin != origin.curl_origin) {
      curl_easy_setopt(easy, CURLOPT_URL, origin.curl_origin.c_str());
      h.split_origin = origin.curl_origin;
    }
    // libcurl copies the text; a target that runs to the URL's end is
    // handed over in place.
    if (!split->root && split->target_end == url.size()) {
      curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, url.c_str() + split->target_begin);
    } else {
      std::string t = split->root ? "/" : "";
      t.append(url, split->target_begin, split->target_end - split->target_begin);
      curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, t.c_str());
    }
    h.request_target = true;
  } else {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    h.split_origin.clear();
    if (h.request_target) curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, nullptr);
    h.request_target = false;
  }
  h.errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  if (req.keep_content_encoding != h.raw_encoding) {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, req.keep_content_encoding ? 0L : 1L);
    h.raw_encoding = req.keep_content_encoding;
  }
  if (target.connect_to_list || h.connect_to) {
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, target.connect_to_list.get());
    h.connect_to = target.connect_to_list != nullptr;
  }

  if (h.custom_method) {
    // Back to a plain GET, as a fresh handle has it.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    h.custom_method = false;
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    h.custom_method = true;
  } else if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    h.custom_method = true;
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    h.custom_method = true;
  }

  if (origin.proxy != h.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, origin.proxy.c_str());
    h.proxy = origin.proxy;
  }
  if (dialer) curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &dial);
}

// Drives the exchange in short steps so that the context is seen promptly.
Outcome drive(const Handle& h, const Context& ctx, const Exchange& x, const TransportOptions& opt, char* errbuf) {
  Outcome out;
  const auto started = Clock::now();
  curl_multi_add_handle(h.multi, h.easy);
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      out.rc = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) out.rc = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      out.ctx_done = true;
      break;
    }
    if (opt.ResponseHeaderTimeout > 0ns && !x.headers_done && Clock::now() - started > opt.ResponseHeaderTimeout) {
      out.header_timeout = true;
      break;
    }
    auto wait = kPollInterval;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(base::TimeLeft(*dl, Clock::now()));
      if (left < wait) wait = std::max(std::chrono::milliseconds(1), left);
    }
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // A transfer that ended by a limit of ours or an error of libcurl
  // may still be reported as done in the same step: look at the context last.
  if (!out.ctx_done && out.rc != CURLE_OK && ctx.Done()) out.ctx_done = true;
  curl_multi_remove_handle(h.multi, h.easy);
  return out;
}

// The answer of a finished exchange, or the error that ended it.
Result<Response> answerOf(const Request& req, const Context& ctx, const Outcome& out, Exchange& x, CURL* easy,
                          const char* errbuf, const DialState& dial) {
  // A body cut at the limit still answers the exchange: the error belongs to
  // the reading of the body.
  if ((out.rc == CURLE_OK || x.too_large) && !out.ctx_done && !out.header_timeout) {
    x.resp.body = x.body.Take();
    if (x.too_large) x.resp.body_error = ErrResponseTooLarge();
    // Redirects are not followed, and libcurl may have been given only the
    // URL's origin: the URL asked for is the one answered.
    x.resp.effective_url = req.url;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0) x.resp.proto = "HTTP/2";
    if (const auto* enc = x.resp.header.Values("Content-Encoding");
        !req.keep_content_encoding && enc && !enc->empty() && isDecodedEncoding(enc->back())) {
      // The body was decoded on the way in: the headers must not claim otherwise.
      x.resp.header.Del("Content-Encoding");
      x.resp.header.Del("Content-Length");
    }
    return std::move(x.resp);
  }
  if (dial.error && !out.ctx_done) {
    // libcurl only knows that no socket came; the dialer knows why.
    ErrorFacts f = dial.error.Facts() ? *dial.error.Facts() : ErrorFacts{.network_op = true};
    f.url_error = true;
    return Fail(Error::WithFacts(methodTitle(req.method) + " " + base::Quote(redactedURL(req.url)) + ": " +
                                     dial.error.Message(),
                                 f, dial.error));
  }
  return Fail(transferError(req, out, easy, errbuf, ctx));
}

}  // namespace

Result<Response> Transport::RoundTrip(const Context& ctx, const Request& req) {
  Impl& impl = *impl_;
  const TransportOptions& opt = impl.options;
  const std::shared_ptr<const Origin> origin = ctx.Done() ? nullptr : impl.originOf(req.url);
  if (auto st = checkRequest(ctx, req, origin.get()); !st) return Fail(st.error());
  const URLParts& parts = origin->parts;

  HostPlace place(impl.hosts_mu, impl.hosts_cv, impl.in_flight, origin->place_key);
  if (opt.Timeouts.MaxConnsPerHost > 0) {
    if (auto st = place.Take(ctx, req, opt.Timeouts.MaxConnsPerHost); !st) return Fail(st.error());
  }

  Handle* h = impl.acquire();
  if (!h) return Fail("failed to create an HTTP handle");
  const bool https = parts.scheme == "https";
  if (h->configured_https != https) configure(*h, opt, https, impl.share, impl.curl_no_proxy, &Impl::installRoots, &impl);
  Exchange x;
  x.limit = req.max_response_bytes;
  DialState dial;
  Target target;
  targetOf(opt, req, parts, ctx, dial, target);
  const std::string method = base::ToUpper(req.method.empty() ? "GET" : req.method);
  const bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  curl_slist* headers = headerList(*h, req, target.host_header, sends_body, !origin->proxy.empty());
  setRequest(*h, *origin, req, target, method, sends_body, headers, x, dial, opt.Dialer != nullptr);

  const Outcome out = drive(*h, ctx, x, opt, h->errbuf);
  Result<Response> result = answerOf(req, ctx, out, x, h->easy, h->errbuf, dial);
  impl.release(h);
  return result;
}

TransportPtr DefaultTransport() {
  static const TransportPtr t = [] {
    auto r = Transport::New(PlainTransportOptions());
    return r ? *r : nullptr;
  }();
  return t;
}

Next DefaultTransportNext() {
  return [](const Context& ctx, Request& req) -> Result<Response> {
    const TransportPtr& t = DefaultTransport();
    if (!t) return Fail("the HTTP transport could not be created");
    return t->RoundTrip(ctx, req);
  };
}

}  // namespace kv::sdk::httpclient
