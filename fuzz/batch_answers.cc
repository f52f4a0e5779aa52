// The answers of the batch metrics paths: the metrics data plane's batch
// answer (for every aggregation's member) and the resource manager's batch
// answer. Each decodes or fails cleanly, and points read straight from the
// bytes read as the general decoder reads them.
#include <cstring>
#include <string>

#include "azuremonitor/metrics/parse_response.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

// Every point of every series, or the failure, as one text.
std::string readOut(const std::string& body, const char* member, azmon::metrics::PointReading points) {
  auto answer = azmon::metrics::decodeBatchResponse(body, member, points);
  if (!answer) return "error: " + answer.error().Message();
  std::string out;
  for (const auto& value : answer->Values) {
    for (const auto& metric : value.Metrics) {
      for (const auto& series : metric.Series) {
        out += "series";
        for (size_t i = 0; i < series.Time->Len(); ++i) {
          out += ' ' + std::to_string(series.Time->Get<sdk::data::Time>(i).time_since_epoch().count());
          const double v = series.Value->NilAt(i) ? 0 : series.Value->Get<double>(i);
          uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          out += series.Value->NilAt(i) ? std::string("=null") : '=' + std::to_string(bits);
        }
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Text(data, size));
  for (const char* member : {"average", "total", "count", "maximum", "minimum"}) {
    const std::string plain = readOut(body, member, azmon::metrics::PointReading::kPlainFirst);
    const std::string general = readOut(body, member, azmon::metrics::PointReading::kGeneral);
    fuzz::Check(plain == general, "batch points read from the bytes differ from the general decoder's",
                plain.substr(0, 200) + "\n" + general.substr(0, 200));
  }
  (void)azmon::metrics::decodeARMBatchResponse(body);
  return 0;
}
