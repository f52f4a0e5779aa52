#pragma once
// The fake Azure Log Analytics API of fakeazure, answering KQL queries from
// fixtures shaped like the service's own answers:
//
//   POST /v1/workspaces/{workspace}/query          a workspace by its ID
//   POST /v1/workspaces/{workspace}/search         the same on a reduced log tier
//   POST /v1/subscriptions/.../query               any Azure resource (or workspace) by path
//   POST /v1/subscriptions/.../search              a workspace by path on a reduced tier
//   POST /v1/apps/{app}/query                      an Application Insights component
//
// The answer is picked by the KQL text: the first answer whose match text
// the query contains, else the answer set for "". Requests without a bearer
// token, without a JSON body or without a "query" text are refused the way
// the service refuses them.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kv::fakeazure {

class Server;

// The answer served for any query until others are set.
inline constexpr char kDefaultLogsFixture[] = "loganalytics/all_types.json";
// The answer of the editor's usage estimate (0.123 GB), for every table.
inline constexpr char kUsageEstimateFixture[] = "loganalytics/usage_estimate.json";
inline constexpr char kUsageEstimateMatch[] = "summarize BillableDataGB";

class LogAnalytics {
 public:
  explicit LogAnalytics(Server& server);

  // Queries containing `match` ("" for every other query) get `body`; a
  // later answer for the same match replaces the earlier one.
  void SetAnswer(const std::string& match, std::string body);
  Status SetAnswerFixture(const std::string& match, const std::string& fixture);

 private:
  void install();

  Server& server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> answers_;
};

// A generated answer like a busy workspace's: `rows` rows of ten columns
// (datetime, string, guid, long, real, bool and dynamic values, some null),
// about 210 bytes of JSON per row; the same `seed` gives the same answer.
std::string GenerateLogsAnswer(size_t rows, uint64_t seed = 1);

// A generated time series answer in long form, ordered by time: `points`
// one-minute steps of `series` computers, with the columns TimeGenerated,
// Computer and avg_CounterValue.
std::string GenerateTimeSeriesAnswer(size_t series, size_t points);

}  // namespace kv::fakeazure
