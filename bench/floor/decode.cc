// The floor of the decoding: a simdjson On-Demand walk of the load bench's
// metrics answer that reads every timestamp and value into two columns, and
// a memcpy of those columns' bytes (what writing them into an Arrow file
// costs at least).
//
//   floor_decode walk --kind KIND -n N   N walks of the answer
//   floor_decode copy --kind KIND -n N   N copies of its column bytes into a fresh buffer
//
// scripts/plugin-instructions runs both under callgrind.
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/metrics_answer.h"

namespace {

namespace od = simdjson::ondemand;

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2024-05-01T00:00:00Z" in nanoseconds since 1970; the bench's answers
// hold only that form.
int64_t stampNanos(std::string_view s) {
  auto two = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  const int64_t y = two(0) * 100 + two(2);
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(two(5)), static_cast<unsigned>(two(8)));
  return ((days * 24 + two(11)) * 60 + two(14)) * 60'000'000'000 + int64_t{two(17)} * 1'000'000'000;
}

struct Columns {
  std::vector<int64_t> times;
  std::vector<double> values;
};

bool walk(od::parser& parser, const simdjson::padded_string& json, Columns& out) {
  out.times.clear();
  out.values.clear();
  od::document doc;
  if (parser.iterate(json).get(doc)) return false;
  for (auto metric : doc["value"]) {
    for (auto series : metric["timeseries"]) {
      for (auto point : series["data"]) {
        for (auto field : point.get_object()) {
          auto key = field.key();
          if (key.error()) return false;
          if (key.value_unsafe() == "timeStamp") {
            std::string_view s;
            if (field.value().get_string().get(s) || s.size() != 20) return false;
            out.times.push_back(stampNanos(s));
          } else {
            double v;
            if (field.value().get_double().get(v)) return false;
            out.values.push_back(v);
          }
        }
      }
    }
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: floor_decode walk|copy --kind KIND -n N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string kind_name = "metrics-small";
  int n = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--kind") kind_name = argv[i + 1];
    else if (a == "-n") n = std::atoi(argv[i + 1]);
    else return usage();
  }
  const auto* kind = kv::bench::findMetricsKind(kind_name);
  if (!kind || n < 0) return usage();
  const simdjson::padded_string json(kv::bench::metricsAnswer(kind->metric, kind->series, kind->points));
  od::parser parser;
  Columns cols;
  if (!walk(parser, json, cols) || cols.times.size() != static_cast<size_t>(kind->series * kind->points) ||
      cols.values.size() != cols.times.size()) {
    std::fprintf(stderr, "floor_decode: the answer does not walk\n");
    return 1;
  }
  if (mode == "walk") {
    for (int i = 0; i < n; ++i) {
      if (!walk(parser, json, cols)) return 1;
    }
    return 0;
  }
  if (mode == "copy") {
    const size_t bytes = cols.times.size() * sizeof(int64_t) + cols.values.size() * sizeof(double);
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<char[]> buf(new char[bytes]);
      std::memcpy(buf.get(), cols.times.data(), cols.times.size() * sizeof(int64_t));
      std::memcpy(buf.get() + cols.times.size() * sizeof(int64_t), cols.values.data(),
                  cols.values.size() * sizeof(double));
      sum += static_cast<unsigned char>(buf[bytes / 2]);
    }
    std::printf("%llu\n", static_cast<unsigned long long>(sum));
    return 0;
  }
  return usage();
}
