#pragma once
// The fake Azure Resource Graph on the resource manager's host:
//
//   POST /providers/Microsoft.ResourceGraph/resources?api-version=...
//        {"query": KQL, "subscriptions": [...], "options": {"$skipToken": ..., ...}}
//
// It answers in Resource Graph's table form ({"data": {"columns", "rows"}})
// with the answer set for the query's text, or the default answer. A
// request without a bearer token, an api-version or a "query" text is
// refused the way Azure refuses it. Error statuses are scripted with
// Server::Script on kResourceGraphPath.
//
// Paging, the way Azure pages: an answer may be a list of pages, each page
// naming the next one by its "$skipToken"; a request whose "options" carry
// that token gets the next page. With a page size set, any answer of more
// rows is served in pages of that many rows, with tokens of the fake's own.
// A token the fake did not hand out is refused with 400.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  // An answer of several pages: the first is answered without a token, each
  // next one to the "$skipToken" member of the page before it.
  void SetPages(const std::string& query, std::vector<std::string> pages);
  // Serves answers of more than `rows` rows in pages of `rows` (0: whole).
  void SetPageSize(size_t rows);

 private:
  void install();

  Server& server_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
  size_t page_size_ = 0;
};

}  // namespace kv::fakeazure
