#pragma once
// Azure's remaining-quota headers as gauges. Azure Resource Manager sends
// "x-ms-ratelimit-remaining-*" on every answer (subscription and tenant
// reads, resource-level policies as "policy;count" lists) and Resource Graph
// "x-ms-user-quota-remaining" with "x-ms-user-quota-resets-after" (hh:mm:ss).
// Operators see throttling coming before dashboards break: each remainder is
// a gauge labelled by datasource UID, service and quota, and a warning is
// logged once per quota and window when a remainder falls under a tenth of
// the highest value seen in that window. A window ends when the remainder
// is back at half its peak or more (the quota was refilled).
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_header.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/registry.h"

namespace kv::azure::traffic {

inline constexpr char kQuotaMiddlewareName[] = "AzureQuota";

// The gauge families: remainders by datasource_uid, service and quota; the
// seconds until Resource Graph's user quota resets by datasource_uid and
// service.
sdk::metrics::GaugeVec& QuotaRemainingGauges(sdk::metrics::Registry& r = sdk::metrics::Registry::Default());
sdk::metrics::GaugeVec& QuotaResetGauges(sdk::metrics::Registry& r = sdk::metrics::Registry::Default());

// One remainder read from an answer: "subscription-reads",
// "tenant-reads", "resource:<policy>", "user-quota".
struct QuotaReading {
  std::string quota;
  double remaining = 0;
};
// The remainders an answer's headers carry; malformed values are skipped.
std::vector<QuotaReading> ReadQuotaHeaders(const base::Header& header);
// "hh:mm:ss" (hours may exceed 23) in seconds; negative when malformed.
double ParseQuotaResetsAfter(std::string_view text);

// Keeps the peak of each quota and decides when to warn.
class QuotaWatch {
 public:
  // True when this reading should log the warning: under a tenth of the
  // window's peak, first time in the window.
  bool Observe(const std::string& quota, double remaining, double* peak);

 private:
  struct State {
    double peak = 0;
    bool warned = false;
  };
  std::mutex mu_;
  std::map<std::string, State> states_;
};

sdk::httpclient::MiddlewarePtr QuotaMiddleware(std::string datasource_uid, std::string service,
                                               sdk::log::Logger logger = sdk::log::Default());

}  // namespace kv::azure::traffic
