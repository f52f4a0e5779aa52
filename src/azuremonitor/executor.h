#pragma once
// The role of a service executor: it runs the queries of one query type
// against its Azure service, and forwards the editor's resource requests to
// that service.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/query_data.h"
#include "sdk/backend/records.h"
#include "sdk/httpadapter/http_handler.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon {

class azDatasourceExecutor {
 public:
  virtual ~azDatasourceExecutor() = default;

  // `dsInfo` is the datasource record as the call sees it (with the call's
  // namespace); `url` is the base URL of the service that `client` is
  // authenticated for.
  virtual Result<sdk::backend::QueryDataResponse> ExecuteTimeSeriesQuery(
      const Context& ctx, const std::vector<sdk::backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
      const sdk::httpclient::ClientPtr& client, const std::string& url, bool fromAlert) = 0;

  // Sends `req` with `client` and copies the answer into `rw`; fails only
  // when the answer could not be written.
  virtual Status ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw,
                                 sdk::httpclient::Request req, const sdk::httpclient::ClientPtr& client) = 0;
};
using ExecutorPtr = std::shared_ptr<azDatasourceExecutor>;

// Executors by service name (which is also their query type).
using Executors = std::map<std::string, ExecutorPtr>;

}  // namespace kv::azmon
