/*
 * Decides whether a URL may be called, from a list of endpoint patterns. New parses each pattern
 * once into an entry of scheme, port and host, and fails on the first bad one, so there is never a
 * partial list. IsAllowed fills in the URL's port and accepts it as soon as one entry matches, so
 * an empty list allows nothing.
 */
#include "azure/httpauth/allowlist.h"

#include "base/format.h"

namespace kv::azure::httpauth {
namespace {

// Empty labels are kept, so "a..b" gives three labels and an empty host gives one.
std::vector<std::string> splitLabels(std::string_view host) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    out.emplace_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

}  // namespace

Result<Allowlist> Allowlist::New(const std::vector<std::string>& patterns) {
  Allowlist list;
  for (const auto& pattern : patterns) {
    auto url = base::ParseURL(pattern);
    if (!url) return Fail(Error::Wrap("invalid allow endpoint", url.error()));
    Entry e;
    e.scheme = url->scheme;
    e.port = url->Port();
    if (e.port.empty()) {
      e.port = defaultPort(url->scheme);
      if (e.port.empty()) {
        return Fail("invalid allow endpoint '" + pattern + "': scheme '" + url->scheme + "' requires explicit port");
      }
    }
    const std::string host = url->Hostname();
    if (host.size() > 2 && host.starts_with("*.")) {
      e.suffix = true;
      // The leading dot stays in the suffix: "*.example.com" becomes ".example.com", which
      // "badexample.com" does not end with.
      e.host = host.substr(1);
      e.nested = host.find('*', 2) != std::string::npos;
    } else {
      e.host = host;
    }
    list.entries_.push_back(std::move(e));
  }
  return list;
}

bool Allowlist::IsAllowed(const base::URL* url) const {
  if (url == nullptr || url->scheme.empty() || url->Hostname().empty()) return false;
  std::string port = url->Port();
  if (port.empty()) port = defaultPort(url->scheme);
  for (const auto& e : entries_) {
    if (matches(e, *url, port)) return true;
  }
  return false;
}

bool Allowlist::matches(const Entry& e, const base::URL& url, const std::string& port) {
  if (e.scheme != url.scheme) return false;
  if (e.port != "*" && (port.empty() || port != e.port)) return false;
  const std::string host = base::ToLower(url.Hostname());
  if (!e.suffix) {
    const auto want = splitLabels(base::ToLower(e.host));
    const auto got = splitLabels(host);
    // Without a leading "*." a star stands for exactly one label: "a.*.com" takes "a.b.com" but
    // not "a.b.c.com".
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] != "*" && want[i] != got[i]) return false;
    }
    return true;
  }
  if (!e.nested) {
    // Any number of labels may precede the suffix, but the host must be longer than it.
    return host.size() > e.host.size() && host.ends_with(base::ToLower(e.host));
  }
  // Nested wildcard: anchor on the first fixed pattern label, then compare
  // label by label; host labels in front of the anchor are free.
  const auto pattern = splitLabels(base::ToLower(e.host.substr(1)));
  const auto labels = splitLabels(host);
  const size_t n = pattern.size();
  if (labels.size() < n + 1) return false;
  size_t anchor_index = 0;
  while (anchor_index < n && pattern[anchor_index] == "*") ++anchor_index;
  if (anchor_index == n) return false;
  size_t j = 0;
  while (j < labels.size() && labels[j] != pattern[anchor_index]) ++j;
  if (j == labels.size()) return false;
  if (labels.size() - j != n) return false;
  // For "*.a.*.com" the pattern is a, *, com. Host "x.a.b.com" has its anchor at j = 1, which
  // leaves 4 - 1 = 3 labels, and a, b, com then match one by one.
  for (size_t k = 0; k < n; ++k) {
    if (pattern[k] != "*" && pattern[k] != labels[j + k]) return false;
  }
  return true;
}

}  // namespace kv::azure::httpauth
