#pragma once
// The fake Application Insights transactions API of fakeazure: which
// components took part in one operation, as the resource manager lists them.
//
//   GET {component or subscription path}/providers/microsoft.insights/transactions/{operation}
//
// The answer lists the components set for the operation, a page at a time;
// every page but the last carries a "nextLink" to the next one on this
// server. An unknown operation answers 404, as the service does for an
// operation it has not indexed. Requests without a bearer token or without
// api-version 2019-10-17-preview are refused.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kv::fakeazure {

class Server;

inline constexpr char kTransactionsApiVersion[] = "2019-10-17-preview";

class AppInsightsTransactions {
 public:
  explicit AppInsightsTransactions(Server& server);

  // Operation `operationID` (any letter case) lists `components`.
  void SetTransaction(const std::string& operationID, std::vector<std::string> components);
  // Components per page (at least 1); 2 until set.
  void SetPageSize(size_t size);

 private:
  void install();

  Server& server_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> transactions_;  // by lowercased operation
  size_t page_size_ = 2;
};

}  // namespace kv::fakeazure
