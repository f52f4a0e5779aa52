#pragma once
// The query endpoint of the fake Log Analytics API, as far as the health
// check needs it:
//
//   POST /v1/workspaces/{customer ID}/query   {"query": KQL}
//
// It answers one table in Log Analytics' form. A request without a bearer
// token or without a "query" text is refused the way Log Analytics refuses it.
#include <mutex>
#include <string>

#include "base/error.h"

namespace kv::fakeazure {

class Server;

inline constexpr char kDefaultWorkspaceQueryFixture[] = "loganalytics/azure_activity_one_row.json";

class WorkspaceQuery {
 public:
  explicit WorkspaceQuery(Server& server);

  // The answer of every query.
  void SetAnswer(std::string body);

 private:
  void install();

  Server& server_;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace kv::fakeazure
