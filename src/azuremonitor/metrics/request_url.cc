#include "azuremonitor/metrics/request_url.h"

#include <string_view>

#include "azuremonitor/types/byte_set.h"
#include "base/format.h"
#include "base/url.h"
#include "base/url_values.h"

namespace kv::azmon::metrics {

namespace {

// The bytes that path escaping keeps and that take no part in the URL's
// syntax but "/".
constexpr types::ByteSet kPlainPathByte = types::ByteSet::AlphanumericAnd("-_.~/");

// Whether cleaning leaves the path as it is: rooted, without empty, "."
// or ".." segments and without a trailing "/" (but for the root itself).
bool cleanRootedPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view segment = p.substr(i, j - i);
    if (segment.empty() || segment == "." || segment == "..") return false;
    i = j + 1;
  }
  return true;
}

// The "scheme://host" that a base URL's requests start with, when the base
// is no more than that (and perhaps a "/") and the parser keeps it as
// written; empty otherwise. The bases are a datasource's few route URLs,
// so each thread keeps its last answer.
std::string_view plainHead(const std::string& base_url) {
  thread_local std::string last_url;
  thread_local size_t last_head = 0;
  if (last_head != 0 && base_url == last_url) return std::string_view(base_url).substr(0, last_head);
  size_t head_size = 0;
  if (auto cut = base::SplitURLHead(base_url); cut && (cut->rest.empty() || cut->rest == "/")) {
    auto parsed = base::ParseURL(base_url);
    if (parsed && !parsed->scheme.empty() && !parsed->host.empty() && !parsed->has_user && parsed->opaque.empty() &&
        parsed->raw_query.empty() && !parsed->force_query && parsed->fragment.empty() &&
        cut->head.size() == parsed->scheme.size() + 3 + parsed->host.size() && cut->head.starts_with(parsed->scheme) &&
        cut->head.substr(parsed->scheme.size(), 3) == "://" && cut->head.ends_with(parsed->host)) {
      head_size = cut->head.size();
    }
  }
  if (head_size == 0) return {};
  last_url = base_url;
  last_head = head_size;
  return std::string_view(base_url).substr(0, head_size);
}

}  // namespace

Result<std::string> parsedMetricsRequestURL(std::string_view base_url, const types::AzureMonitorQuery& query) {
  auto base = base::ParseURL(base_url);
  if (!base || base->scheme.empty() || base->host.empty()) {
    const Error cause =
        base ? Error::New("the base URL " + base::Quote(base_url) + " is not absolute") : base.error();
    return Fail(Error::WithCause("failed to create request: " + cause.Message(), cause));
  }
  base->path = base::JoinPath(base->path, base::EscapePath(query.URL));
  base->raw_query = query.Params.Encode();
  base->force_query = false;
  base->fragment.clear();
  return base->String();
}

Result<std::string> metricsRequestURL(const std::string& base_url, const types::AzureMonitorQuery& query) {
  const std::string_view head = plainHead(base_url);
  if (head.empty()) return parsedMetricsRequestURL(base_url, query);
  // A path of letters, digits, "-_.~" and "/" (as a resource's nearly
  // always is) escapes to itself.
  std::string escaped;
  std::string_view path = query.URL;
  if (!kPlainPathByte.AllOf(path)) path = escaped = base::EscapePath(query.URL);
  if (!cleanRootedPath(path)) return parsedMetricsRequestURL(base_url, query);
  std::string url;
  url.reserve(head.size() + path.size() + 1 + query.Params.EncodedSize());
  url.append(head).append(path);
  if (!query.Params.Pairs().empty()) {
    url.push_back('?');
    query.Params.AppendEncoded(url);
  }
  return url;
}

}  // namespace kv::azmon::metrics
