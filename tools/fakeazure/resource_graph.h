#pragma once
// The fake Azure Resource Graph on the resource manager's host:
//
//   POST /providers/Microsoft.ResourceGraph/resources?api-version=...
//        {"query": KQL, "subscriptions": [...], "options": {...}}
//
// It answers in Resource Graph's table form ({"data": {"columns", "rows"}})
// with the answer set for the query's text, or the default answer. A
// request without a bearer token, an api-version or a "query" text is
// refused the way Azure refuses it. Error statuses are scripted with
// Server::Script on kResourceGraphPath.
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kv::fakeazure {

class Server;

inline constexpr char kResourceGraphPath[] = "/providers/Microsoft.ResourceGraph/resources";
// Every column type of a table, and a row of nulls.
inline constexpr char kDefaultResourceGraphFixture[] = "resourcegraph/resources_all_types.json";

class ResourceGraph {
 public:
  explicit ResourceGraph(Server& server);

  // The answer to `query` ("" for any other query).
  void SetAnswer(const std::string& query, std::string body);
  Status SetAnswerFixture(const std::string& query, const std::string& fixture);

 private:
  void install();

  Server& server_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

}  // namespace kv::fakeazure
