/*
 * Routes requests to registered handlers by their escaped path and holds the ready-made redirect
 * and 404 answers. ServeHTTP cleans the path, redirects when the clean form or a subtree root
 * should be asked for instead, and otherwise calls the handler that match picks or answers 404.
 */
#include "sdk/httpadapter/serve_mux.h"

#include <stdexcept>

#include "base/url.h"
#include "sdk/httpclient/http.h"

namespace kv::sdk::httpadapter {

namespace {

// Bytes that may stand in a Location path as they are; the rest is
// percent-encoded, so that no control character or blank reaches a header.
bool keepInLocation(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is kept so that escapes already present are not encoded twice: "/a b%20c" becomes
  // "/a%20b%20c".
  return std::string_view("-_.~!$&'()*+,;=:@/%?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string locationText(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInLocation(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(0, "/");
  std::string clean = base::CleanPath(p);
  // Puts back the trailing slash, which marks a subtree: "a//b/" becomes "/a/b/". The root already
  // ends in one.
  if (p.back() == '/' && clean != "/") clean += "/";
  return clean;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  const std::string loc = locationText(location);
  // Read before the type is set below; afterwards it would be true for every GET and no body would
  // be written.
  const bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", loc);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  // Has to come before Write, which in CallResourceResponseWriter would otherwise fix the status
  // at 200.
  w.WriteHeader(status);
  if (!had_type && r.Method == "GET") {
    w.Write("<a href=\"" + htmlEscape(loc) + "\">" + std::string(httpclient::StatusText(status)) + "</a>.\n\n");
  }
}

void NotFound(ResponseWriter& w) {
  // A length set earlier would describe another body than the one written here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void ServeMux::Handle(const std::string& pattern, HandlerPtr handler) {
  if (pattern.empty()) throw std::logic_error("http: invalid pattern");
  if (!handler) throw std::logic_error("http: nil handler");
  if (!handlers_.emplace(pattern, std::move(handler)).second) {
    throw std::logic_error("http: multiple registrations for " + pattern);
  }
}

void ServeMux::HandleFunc(const std::string& pattern, HandlerFunc::Fn fn) {
  Handle(pattern, std::make_shared<HandlerFunc>(std::move(fn)));
}

const HandlerPtr* ServeMux::match(std::string_view path) const {
  const HandlerPtr* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : handlers_) {
    // Patterns are never empty, as Handle refuses such ones, so back() is valid.
    const bool subtree = pattern.back() == '/';
    const bool hit = subtree ? path.starts_with(pattern) : path == pattern;
    // For "/api/v1/x", the pattern "/api/v1/" with 8 characters beats "/api/" with 5. Two matching
    // patterns of equal length would be the same string, so map order does not matter.
    if (hit && pattern.size() > best_len) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) {
  const std::string& path = r.RawPath;
  const std::string query = r.RawQuery.empty() ? "" : "?" + r.RawQuery;
  const std::string clean = CleanRequestPath(path);

  // A subtree root without its slash goes to the root, unless the path is a
  // pattern of its own.
  if (!match(clean) && handlers_.contains(clean + "/")) {
    // Done ahead of the check below, so "/x/../app" gets to "/app/" in one redirect, not two.
    Redirect(w, r, clean + "/" + query, 301);
    return;
  }
  if (clean != path) {
    Redirect(w, r, clean + query, 301);
    return;
  }
  if (const HandlerPtr* h = match(path)) {
    (*h)->ServeHTTP(w, r);
    return;
  }
  NotFound(w);
}

}  // namespace kv::sdk::httpadapter
