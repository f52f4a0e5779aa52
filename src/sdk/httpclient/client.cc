// Client::Do: the overall time limit and the redirect rule of every client.
#include <curl/curl.h>

#include <optional>

#include "base/format.h"
#include "base/time_math.h"
#include "sdk/httpclient/http.h"

namespace kv::sdk::httpclient {

namespace {

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() {
    if (u) curl_url_cleanup(u);
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// scheme://host:port in lower case, the port made explicit.
std::optional<std::string> originOf(const CurlURL& url) {
  auto scheme = url.get(CURLUPART_SCHEME);
  auto host = url.get(CURLUPART_HOST);
  auto port = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return base::ToLower(*scheme) + "://" + base::ToLower(*host) + ":" + *port;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string methodTitle(std::string_view method) {
  std::string out = base::ToLower(method.empty() ? "GET" : method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, Request req) const {
  // Saturating: a limit beyond the clock's range means no limit, not a
  // deadline wrapped into the past.
  const Context call_ctx = options_.Timeout > std::chrono::nanoseconds(0)
                               ? ctx.WithDeadline(base::AddSaturating(Context::Clock::now(), options_.Timeout))
                               : ctx;
  Request current = std::move(req);
  for (int hops = 0;; ++hops) {
    // Middlewares change the request they see; the next hop starts again
    // from the caller's request.
    Request sent = current;
    auto resp = pipeline_(call_ctx, sent);
    if (!resp || !isRedirect(resp->status)) return resp;
    const std::string location = resp->header.Get("Location");
    if (location.empty()) return resp;

    CurlURL from;
    if (curl_url_set(from.u, CURLUPART_URL, current.url.c_str(), 0) != CURLUE_OK) return resp;
    const auto from_origin = originOf(from);
    // Setting a reference on a parsed URL resolves it against that URL.
    CurlURL to;
    if (curl_url_set(to.u, CURLUPART_URL, current.url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(to.u, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return Fail(methodTitle(current.method) + " " + base::Quote(current.url) +
                  ": failed to parse Location header " + base::Quote(location));
    }
    const auto to_origin = originOf(to);
    const auto target = to.get(CURLUPART_URL);
    if (!from_origin || !to_origin || !target || *from_origin != *to_origin) return resp;
    if (hops >= options_.MaxRedirects) {
      return Fail(methodTitle(current.method) + " " + base::Quote(*target) + ": stopped after " +
                  std::to_string(options_.MaxRedirects) + " redirects");
    }
    current.url = *target;
    const std::string method = base::ToUpper(current.method.empty() ? "GET" : current.method);
    if ((resp->status == 301 || resp->status == 302 || resp->status == 303) && method != "GET" && method != "HEAD") {
      current.method = "GET";
      current.body.clear();
      current.header.Del("Content-Type");
      current.header.Del("Content-Length");
    }
  }
}

}  // namespace kv::sdk::httpclient
