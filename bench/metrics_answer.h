#pragma once
// The metrics answers of the load bench and of the floor programs: one
// answer per query kind, as Azure writes it, so that both measure the same
// bytes.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <httplib.h>

#include "base/format.h"
#include "fakeazure/server.h"

namespace kv::bench {

inline constexpr char kBenchSubscription[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

// A resource-manager metrics answer of `series` series of `points` one-minute
// averages.
inline std::string metricsAnswer(const std::string& metric, int series, int points) {
  std::string b = R"({"cost":0,"timespan":"2024-05-01T00:00:00Z/2024-05-02T00:00:00Z","interval":"PT1M","value":[{)";
  b += R"("id":"/subscriptions/)" + std::string(kBenchSubscription) + "/providers/Microsoft.Insights/metrics/" + metric +
       R"(",)";
  b += R"("type":"Microsoft.Insights/metrics","name":{"value":")" + metric + R"(","localizedValue":")" + metric +
       R"("},"unit":"Percent","timeseries":[)";
  const auto start = kv::base::SysTime(std::chrono::seconds(1714521600));
  char num[64];
  for (int s = 0; s < series; ++s) {
    if (s) b += ',';
    b += R"({"metadatavalues":[{"name":{"value":"host","localizedValue":"host"},"value":"host-)" +
         std::to_string(s) + R"("}],"data":[)";
    for (int p = 0; p < points; ++p) {
      if (p) b += ',';
      b += R"({"timeStamp":")" + kv::base::FormatRFC3339UTC(start + std::chrono::minutes(p)) + '"';
      std::snprintf(num, sizeof num, R"(,"average":%.4f)", 5 + (p * 7 + s * 13) % 9000 / 100.0);
      b += num;
      b += '}';
    }
    b += "]}";
  }
  b += R"(],"errorCode":"Success"}],"namespace":"Microsoft.Compute/virtualMachines","resourceregion":"westeurope"})";
  return b;
}

// Installs `body` as the fake's answer to every metrics request. Served as
// it is: the fake would otherwise compress every answer with Brotli for the
// client that accepts it, and a bench would measure the fake's compressor.
inline void routeMetricsAnswer(kv::fakeazure::Server& s, std::shared_ptr<const std::string> body) {
  s.Route("GET", "/+subscriptions/[^/]+/resourceGroups/.+/providers/microsoft\\.insights/metrics",
          [body](kv::fakeazure::Call& c) {
            c.res.status = 200;
            c.res.set_header("Content-Encoding", "identity");
            c.res.set_content(*body, "application/json");
          },
          true);
}

// The two sizes of query the load bench and the floor compare.
struct MetricsKind {
  const char* name;
  const char* metric;
  int series;
  int points;
  // The plugin's gRPC messages for this query: the host's request and the
  // plugin's reply (its Arrow frames), in bytes.
  size_t request_bytes;
  size_t reply_bytes;
};

inline constexpr MetricsKind kMetricsKinds[] = {
    {"metrics-small", "Bench Small", 1, 14, 2179, 4769},        // answer about 1 KiB
    {"metrics-large", "Bench Large", 10, 1440, 2179, 277762},  // answer about 728 KiB
};

inline const MetricsKind* findMetricsKind(const std::string& name) {
  for (const auto& k : kMetricsKinds) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

}  // namespace kv::bench
