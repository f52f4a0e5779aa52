#pragma once
// The data points of a metrics time series as Azure writes them, for the
// metrics benches: one a minute from 2024-05-01T00:00:00Z, every
// aggregation present, a few points without values. `salt` varies the
// numbers and the gaps between series.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/format.h"

namespace kv::bench {

inline void AppendDataPoints(std::string& b, int salt, int points) {
  const auto start = base::SysTime(std::chrono::seconds(1714521600));
  char num[160];
  for (int p = 0; p < points; ++p) {
    if (p) b += ',';
    b += R"({"timeStamp":")" + base::FormatRFC3339UTC(start + std::chrono::minutes(p)) + '"';
    if ((p + salt) % 97 != 0) {
      const double avg = 5 + (p * 7 + salt * 13) % 9000 / 100.0;
      std::snprintf(num, sizeof num, R"(,"average":%.4f,"minimum":%.2f,"maximum":%.2f,"total":%.3f,"count":4)", avg,
                    avg - 2.5, avg + 3.25, avg * 4);
      b += num;
    }
    b += '}';
  }
}

}  // namespace kv::bench
