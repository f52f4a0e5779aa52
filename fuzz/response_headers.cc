// The head of an HTTP answer as the transport reads it, line by line: status
// lines (several when interim answers come first), header fields and the
// blank line; then what is read from the fields: Azure's remaining-quota
// headers and Resource Graph's reset time, and the status line as callers
// print it.
//
// Input: the head's lines, as a server would send them.
#include <cmath>

#include "azure/traffic/quota_middleware.h"
#include "fuzz_support.h"
#include "sdk/httpclient/response_head.h"

using namespace kv;
namespace http = sdk::httpclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::Text(data, size);
  http::Response resp;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    switch (http::ReadResponseHeadLine(resp, line)) {
      case http::HeadLine::kStatus:
        fuzz::Check(resp.header.empty(), "a new answer keeps the fields of the one before");
        break;
      case http::HeadLine::kEnd:
        fuzz::Check(resp.status >= 200 || resp.status == 101, "the head of an interim answer ends the head");
        break;
      case http::HeadLine::kField:
      case http::HeadLine::kOther:
        break;
    }
  }
  fuzz::Check(resp.status >= 0 && resp.status <= 999, "a status outside three digits", std::to_string(resp.status));
  (void)resp.Status();

  azure::traffic::QuotaWatch watch;
  for (const auto& r : azure::traffic::ReadQuotaHeaders(resp.header)) {
    fuzz::Check(!r.quota.empty(), "a quota without a name");
    fuzz::Check(std::isfinite(r.remaining) && r.remaining >= 0, "a quota remainder that is no count", r.quota);
    double peak = 0;
    (void)watch.Observe(r.quota, r.remaining, &peak);
    fuzz::Check(peak >= r.remaining, "a quota's peak is below its remainder", r.quota);
  }
  for (const auto& [name, values] : resp.header) {
    for (const auto& v : values) {
      const double s = azure::traffic::ParseQuotaResetsAfter(v);
      fuzz::Check(s == -1 || (std::isfinite(s) && s >= 0), "a reset time that is neither a duration nor malformed", v);
    }
  }
  return 0;
}
