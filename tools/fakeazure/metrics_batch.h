#pragma once
// The fake batch endpoints of Azure Monitor metrics:
//
//   POST /subscriptions/{id}/metrics:getBatch   the regional data plane, reached
//                                               on "<region>.metrics.<domain>";
//                                               {"resourceids": [...]} (at most 50)
//   POST /batch                                 the resource manager's batch
//                                               endpoint: {"requests": [GET ...]}
//   GET  /fakeazure/stats                       request counts, for the demo
//
// Both answer per resource from one value fixture (tests/fixtures/batch),
// chosen by the "metricnames" parameter, with the resource's own ID filled
// in. Batch requests are counted while in flight and the highest count is
// kept, so tests can check how many a client sends at once.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace kv::fakeazure {

class Server;

inline constexpr char kDefaultBatchValueFixture[] = "batch/vm_cpu_value.json";

class MetricsBatch {
 public:
  explicit MetricsBatch(Server& server);

  // The answer for one resource (a "values" entry without "resourceid")
  // for `metric` ("" for any other metric).
  void SetValue(const std::string& metric, std::string value_json);
  Status SetValueFixture(const std::string& metric, const std::string& fixture);
  // The metrics of this resource answer with `code` as "errorCode" and no series.
  void SetErrorCode(const std::string& resource_id, std::string code);
  // Resource IDs are answered in upper case (Azure does not keep the
  // letter case it was sent).
  void SetAnswerIDsInUpperCase(bool upper);
  // Every batch answer is padded with blanks to at least `bytes`.
  void SetAnswerPadding(size_t bytes);
  // Each batch request waits until `count` batch requests are in flight
  // (then all of them go on) or `max_wait` has passed.
  void HoldUntilInFlight(int count, std::chrono::milliseconds max_wait);
  // Sub-requests of the resource-manager batch whose URL contains `needle`
  // (any letter case) answer `status` with `body` as their content.
  void SetSubResponse(const std::string& needle, int status, std::string body);

  // Back to plain answers: no error codes, sub-responses, padding or hold.
  void ClearSwitches();

  int MaxInFlight() const;
  int BatchRequests() const;
  int ARMBatchRequests() const;
  // Forgets the counts and the high-water mark.
  void ResetCounts();

 private:
  void install();
  // The "values" entry of one resource; false when no answer is set.
  bool valueFor(const std::string& metric, const std::string& resource_id, std::string* out);

  Server& server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> error_codes_;
  std::vector<std::tuple<std::string, int, std::string>> sub_responses_;
  bool upper_ids_ = false;
  size_t padding_ = 0;
  int hold_count_ = 0;
  std::chrono::milliseconds hold_max_{0};
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int batch_requests_ = 0;
  int arm_batch_requests_ = 0;
};

}  // namespace kv::fakeazure
