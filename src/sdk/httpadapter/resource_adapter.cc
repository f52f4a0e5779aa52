/*
 * Turns a resource call of the host into an HTTP request, runs the handler on it and sends the
 * answer back through the call's sender. NewRequest does the conversion: the query comes from the
 * call's URL, while the path comes from its separate Path field. A string has to pass badEscape
 * before unescape may decode it. A call that cannot be converted returns an error, and the handler
 * never runs.
 */
#include "sdk/httpadapter/resource_adapter.h"

#include <algorithm>

#include "base/format.h"
#include "sdk/backend/call_context.h"
#include "sdk/httpadapter/response_writer.h"

namespace kv::sdk::httpadapter {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first malformed percent escape of `s` ("%zz", or "%" near the end), or "".
std::string badEscape(std::string_view s) {
  // An escape needs two more characters: in "/a%4" the "%" is at 2, and 2 + 2 reaches the size 4,
  // so "%4" is returned.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return {};
}

// Decodes percent escapes; `s` has been checked with badEscape.
std::string unescape(std::string_view s) {
  // "%41" gives 4 * 16 + 1 = 65, an "A"; a "+" stays a plus.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The raw query of the host's request URL. Only what makes the URL unusable
// is refused: control characters, a missing scheme before ":", and broken
// percent escapes before the query.
Result<std::string> rawQueryOf(const std::string& url) {
  const std::string prefix = "parse " + base::Quote(url) + ": ";
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return Fail(prefix + "invalid control character in URL");
  }
  std::string_view rest(url);
  // The fragment is cut first, so a "?" behind "#" is not taken for the start of a query:
  // "/a?x=1#y?z" yields "x=1".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.starts_with(':')) return Fail(prefix + "missing protocol scheme");
  std::string_view before_query = rest;
  std::string query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    before_query = rest.substr(0, q);
    query = std::string(rest.substr(q + 1));
  }
  if (auto bad = badEscape(before_query); !bad.empty()) {
    return Fail(prefix + "invalid URL escape " + base::Quote(bad));
  }
  return query;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<Request> NewRequest(const Context& ctx, const backend::CallResourceRequest& req) {
  auto raw_query = rawQueryOf(req.URL);
  if (!raw_query) return Fail(raw_query.error());

  Request r;
  r.Method = req.Method.empty() ? "GET" : req.Method;
  for (char c : r.Method) {
    if (!isTokenChar(c)) return Fail("invalid method " + base::Quote(r.Method));
  }
  r.RawPath = req.Path;
  // A path without a leading slash gets one: "" becomes "/" and "a/b" becomes "/a/b".
  if (!r.RawPath.starts_with('/')) r.RawPath.insert(0, "/");
  if (auto bad = badEscape(r.RawPath); !bad.empty()) {
    return Fail("parse " + base::Quote(r.RawPath) + ": invalid URL escape " + base::Quote(bad));
  }
  r.Path = unescape(r.RawPath);
  r.RawQuery = *raw_query;
  r.URL = r.RawPath;
  if (!r.RawQuery.empty()) r.URL += "?" + r.RawQuery;

  for (const auto& [name, values] : req.Headers) {
    for (const auto& v : values) r.Header.Add(name, v);
  }
  // An empty body counts as none, so the handler cannot tell the two apart.
  if (!req.Body.empty()) r.Body = req.Body;
  r.Ctx = backend::WithUser(backend::WithPluginContext(ctx, req.PluginContext), req.PluginContext.User);
  return r;
}

kv::Status ResourceAdapter::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                         const backend::CallResourceResponseSender& sender) {
  auto http_req = NewRequest(ctx, req);
  if (!http_req) return Fail(http_req.error());
  CallResourceResponseWriter writer(sender);
  handler_->ServeHTTP(writer, *http_req);
  // Sends what is still buffered; a handler that never touched the writer is answered with 200 and
  // an empty body. A failed send is logged by the writer and not reported here.
  writer.Flush();
  return {};
}

std::shared_ptr<backend::CallResourceHandler> New(HandlerPtr handler) {
  return std::make_shared<ResourceAdapter>(std::move(handler));
}

}  // namespace kv::sdk::httpadapter
