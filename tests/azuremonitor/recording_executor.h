/*
 * Supplies test queries and an executor that stands in for a real service. For each call it copies
 * the arguments and the user found in the context into a record, answers every query with an empty
 * response and appends the record to a public list. Tests run the code that dispatches queries
 * first and then read the list.
 */
#pragma once
// Dispatch tests: queries by type, and a service executor that records what
// each call brought and answers every query with an empty success.
#include <string>
#include <utility>
#include <vector>

#include "azure/tokens/user_context.h"
#include "azuremonitor/executor.h"

namespace kv::azmon::test_support {

// A query of `type` with only its refId set.
inline sdk::backend::DataQuery Query(std::string ref, std::string type) {
  sdk::backend::DataQuery q;
  q.RefID = std::move(ref);
  q.QueryType = std::move(type);
  return q;
}

class RecordingExecutor : public azDatasourceExecutor {
 public:
  // Holds its own copies of the strings, so it stays readable after the call has returned and the
  // context and record are gone.
  struct Call {
    std::vector<std::string> refs;
    std::string ns, name, uid, url;
    sdk::httpclient::ClientPtr client;
    bool from_alert = false;
    std::string user_login, id_token;
  };
  Result<sdk::backend::QueryDataResponse> ExecuteTimeSeriesQuery(const Context& ctx,
                                                                 const std::vector<sdk::backend::DataQuery>& queries,
                                                                 const DatasourceInfo& dsInfo,
                                                                 const sdk::httpclient::ClientPtr& client,
                                                                 const std::string& url, bool fromAlert) override {
    Call c{.ns = dsInfo.Namespace,
           .name = dsInfo.DatasourceName,
           .uid = dsInfo.DatasourceUID,
           .url = url,
           .client = client,
           .from_alert = fromAlert};
    // Without a user in the context, login and token stay empty, so a test cannot tell that apart
    // from a user whose values are empty.
    if (const auto* user = azure::tokens::GetCurrentUser(ctx)) {
      // The context may carry a token without user details; the login is then empty, but the token
      // is still recorded.
      c.user_login = user->User ? user->User->Login : "";
      c.id_token = user->IdToken;
    }
    sdk::backend::QueryDataResponse resp;
    for (const auto& q : queries) {
      c.refs.push_back(q.RefID);
      // Responses are keyed by reference ID, so two queries with the same ID share one response,
      // while refs lists both.
      resp.Responses[q.RefID] = {};
    }
    // Comes after the loop because the move hands over the finished list of references.
    calls.push_back(std::move(c));
    return resp;
  }
  Status ResourceRequest(const Context&, sdk::httpadapter::ResponseWriter&, sdk::httpclient::Request,
                         const sdk::httpclient::ClientPtr&) override {
    // Fails without adding to calls, so the list holds query calls only.
    return Fail("not used here");
  }
  // In order of arrival and never cleared here, so a test that makes several calls has to allow
  // for the earlier ones.
  std::vector<Call> calls;
};

}  // namespace kv::azmon::test_support
