/*
 * Translates between the header maps of plugin requests and HTTP header views. For flat maps it
 * has to tell HTTP headers from other markers, by a prefix or by three well-known names; for
 * resource lists every entry is a header. Lookups build the full view first, so they follow the
 * same selection.
 */
#include "sdk/backend/headers.h"

namespace kv::sdk::backend {

namespace {
constexpr std::string_view kHTTPPrefix = "http_";
}

base::Header GetHTTPHeaders(const std::map<std::string, std::string>& headers) {
  base::Header view;
  for (const auto& [name, value] : headers) {
    const std::string canonical = base::CanonicalHeaderKey(name);
    // These three count as headers without the prefix, in any letter case.
    if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
      view.Set(canonical, value);
    }
    // The prefix test is case-sensitive and the prefix is dropped: "http_X-Team" appears as
    // X-Team, while a plain "X-Team" is left out as a marker.
    if (name.starts_with(kHTTPPrefix)) view.Set(std::string_view(name).substr(kHTTPPrefix.size()), value);
  }
  return view;
}

std::string GetHTTPHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  return GetHTTPHeaders(headers).Get(name);
}

// The prefix is what lets GetHTTPHeaders find the entry again.
void SetHTTPHeader(std::map<std::string, std::string>& headers, std::string_view name, std::string value) {
  headers[std::string(kHTTPPrefix) + std::string(name)] = std::move(value);
}

void DeleteHTTPHeader(std::map<std::string, std::string>& headers, std::string_view name) {
  // A header may be stored plain or prefixed, so both forms are compared, ignoring case: "cookie"
  // matches "Cookie" as well as "http_Cookie".
  const std::string plain = base::CanonicalHeaderKey(name);
  const std::string prefixed = base::CanonicalHeaderKey(std::string(kHTTPPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string canonical = base::CanonicalHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      headers.erase(it);
      // Erasing invalidates the iterator, so the loop must not advance it.
      return;
    }
  }
}

base::Header GetHTTPHeaders(const std::map<std::string, std::vector<std::string>>& headers) {
  base::Header view;
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) view.Add(name, v);
  }
  return view;
}

std::string GetHTTPHeader(const std::map<std::string, std::vector<std::string>>& headers, std::string_view name) {
  return GetHTTPHeaders(headers).Get(name);
}

void SetHTTPHeader(std::map<std::string, std::vector<std::string>>& headers, std::string_view name,
                   std::string value) {
  // Removes other spellings first; otherwise an old "x-team" entry would remain beside the new
  // "X-Team" one.
  DeleteHTTPHeader(headers, name);
  headers[base::CanonicalHeaderKey(name)] = {std::move(value)};
}

void DeleteHTTPHeader(std::map<std::string, std::vector<std::string>>& headers, std::string_view name) {
  const std::string canonical = base::CanonicalHeaderKey(name);
  std::erase_if(headers, [&](const auto& entry) { return base::CanonicalHeaderKey(entry.first) == canonical; });
}

}  // namespace kv::sdk::backend
