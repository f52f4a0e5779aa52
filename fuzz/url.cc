// URLs, paths and query strings from the host and from Azure (redirects,
// next links, resource paths): parsing fails cleanly or round-trips through
// the URL's text, path cleaning is idempotent, and escaping reverses.
#include "base/url.h"
#include "base/url_values.h"
#include "fuzz_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  if (auto u = base::ParseURL(in)) {
    const std::string text = u->String();
    auto again = base::ParseURL(text);
    fuzz::Check(static_cast<bool>(again), "the text of a parsed URL does not parse", text);
    fuzz::Check(again->String() == text, "a URL does not round-trip", text + "\n" + again->String());
    (void)u->Hostname();
    (void)u->Port();
  }
  const std::string clean = base::CleanPath(in);
  fuzz::Check(base::CleanPath(clean) == clean, "cleaning a clean path changes it", clean);
  fuzz::Check(base::QueryUnescape(base::QueryEscape(in)) == in, "query escaping does not reverse");
  (void)base::PathEscape(in);
  (void)base::EscapePath(in);
  for (const auto& [k, v] : base::ParseQuery(in)) {
    (void)base::QueryEscape(k);
    (void)base::QueryEscape(v);
  }
  return 0;
}
