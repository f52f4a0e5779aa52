#pragma once
// The fake Azure Resource Manager side of fakeazure: the subscriptions API
// and the Azure Monitor metrics API, answering from fixtures shaped like
// Azure's own answers.
//
//   GET  /subscriptions                         the subscription list
//   GET  /subscriptions/{id}                    one entry of that list, or 404
//   GET  {resource URI}/providers/microsoft.insights/metrics
//                                               one resource; "$filter" in the query
//   POST /subscriptions/{id}/providers/microsoft.insights/metrics
//                                               several resources; {"filter": ...} in the body
//
// The metrics answer is chosen by the request's "metricnames" parameter
// (the answer set for "" serves every other metric). Requests without a
// bearer token or an api-version are refused the way Azure refuses them.
// Every answer carries Azure's remaining-quota headers: the subscription's
// and the tenant's remaining reads, one fewer per request.
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace kv::fakeazure {

class Server;
struct Call;

// Azure's error answer: {"error": {"code": code, "message": message}}.
void ReplyAzureError(httplib::Response& res, int status, const std::string& code, const std::string& message);
// Answers the way Azure refuses a request without a bearer token (401) or
// without an api-version (400); true when it did.
bool RefusedByAzure(Call& c);

// The answers served until others are set: fixtures under tests/fixtures/.
inline constexpr char kDefaultSubscriptionsFixture[] = "arm/subscriptions.json";
inline constexpr char kDefaultMetricsFixture[] = "arm/metrics_vm_cpu_two_vms.json";

class ResourceManager {
 public:
  explicit ResourceManager(Server& server);

  // The answer of metrics requests for `metric` ("" for any other metric).
  void SetMetrics(const std::string& metric, std::string body);
  Status SetMetricsFixture(const std::string& metric, const std::string& fixture);
  // The subscription list answer ({"value":[...]}); single subscriptions are
  // its entries, found by "subscriptionId".
  Status SetSubscriptions(std::string list_json);
  Status SetSubscriptionsFixture(const std::string& fixture);
  // The remaining reads announced by the next answer (12,000 at start).
  void SetReadsRemaining(int64_t reads);

 private:
  void install();
  // Adds the remaining-quota headers to an answer and counts the read.
  void quotaHeaders(httplib::Response& res);

  Server& server_;
  std::mutex mu_;
  std::map<std::string, std::string> metrics_;
  std::string subscriptions_;
  int64_t reads_remaining_ = 12000;
};

}  // namespace kv::fakeazure
