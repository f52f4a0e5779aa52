#pragma once
// The executor of "Azure Resource Graph" queries: a KQL text over the
// inventory of Azure resources, posted to the resource manager's Resource
// Graph endpoint and answered as one table frame with a link that opens the
// query in the portal's Resource Graph explorer.
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/executor.h"
#include "azuremonitor/resourcegraph/response.h"
#include "azuremonitor/resourceproxy/service_proxy.h"
#include "sdk/log/logger.h"

namespace kv::azmon::resourcegraph {

inline constexpr char kArgPortalPath[] = "/#blade/HubsExtension/ArgQueryBlade/query/";
// Azure pages only results whose projection keeps the "id" column.
inline constexpr std::string_view kTruncatedNotice =
    "Azure Resource Graph truncated the result: add the id column to the query's projection to receive every row.";

// One query, built and ready to send.
struct AzureResourceGraphQuery {
  std::string RefID;
  std::string ResultFormat;  // "table" unless the query names another
  std::string URL;
  std::string JSON;  // the query document as received
  std::string InterpolatedQuery;
  sdk::backend::TimeRange TimeRange;
  std::string QueryType;
};

class AzureResourceGraphDatasource : public azDatasourceExecutor {
 public:
  // `proxy` forwards the editor's requests; a proxy of its own when null.
  explicit AzureResourceGraphDatasource(sdk::log::Logger logger, resourceproxy::ServiceProxyPtr proxy = nullptr);

  // A query document that cannot be read, or whose macros fail, ends the
  // whole call with that error and no answers; every other failure is the
  // answer of its query.
  Result<sdk::backend::QueryDataResponse> ExecuteTimeSeriesQuery(
      const Context& ctx, const std::vector<sdk::backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
      const sdk::httpclient::ClientPtr& client, const std::string& url, bool fromAlert) override;

  // Forwards an editor request to the resource manager through `Proxy`.
  Status ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
                         const sdk::httpclient::ClientPtr& client) override;

  // Reads "azureResourceGraph" {"query", "resultFormat"} of the document and
  // interpolates the macros into the query (time filters on "timestamp").
  Result<AzureResourceGraphQuery> buildQuery(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo) const;

  // Sends one built query to the resource manager at `url` and turns the
  // table it answers into a frame; a table without rows gives no frame.
  // While Azure offers a "$skipToken" and fewer rows than the datasource's
  // row limit have come, the next page is asked for and its rows joined;
  // the frame holds at most the limit's rows (with a notice when rows were
  // left). A failing page fails the query as a failing first page does.
  Result<sdk::backend::DataResponse> executeQuery(const Context& ctx, const AzureResourceGraphQuery& query,
                                                  const DatasourceInfo& dsInfo,
                                                  const sdk::httpclient::ClientPtr& client,
                                                  const std::string& url) const;

  resourceproxy::ServiceProxyPtr Proxy;
  sdk::log::Logger Logger;

 private:
  // Posts one request body and reads the page Azure answers.
  Result<AzureResourceGraphResponse> fetchPage(const Context& ctx, const sdk::httpclient::ClientPtr& client,
                                               std::string body, const std::string& url) const;
};

// The link that opens `query` in the portal's Resource Graph explorer: the
// portal URL, the explorer's path and the query escaped as one path segment.
std::string argPortalLink(std::string_view portalURL, std::string_view query);

}  // namespace kv::azmon::resourcegraph
