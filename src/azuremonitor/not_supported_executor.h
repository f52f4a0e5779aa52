#pragma once
// The executor of a service whose queries this build of the plugin cannot
// run yet. It refuses every query of the service on its own, so the other
// queries of a request still get their answers, and refuses the editor's
// resource requests with 501.
#include <string>
#include <vector>

#include "azuremonitor/executor.h"
#include "sdk/log/logger.h"

namespace kv::azmon {

class NotYetSupportedExecutor : public azDatasourceExecutor {
 public:
  NotYetSupportedExecutor(std::string service, sdk::log::Logger logger);

  // Every query answers "<service> queries are not supported yet" with
  // status 501 and the source "plugin"; nothing is sent.
  Result<sdk::backend::QueryDataResponse> ExecuteTimeSeriesQuery(
      const Context& ctx, const std::vector<sdk::backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
      const sdk::httpclient::ClientPtr& client, const std::string& url, bool fromAlert) override;

  // Answers 501 with {"error":"<service> resource requests are not supported yet"}.
  Status ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
                         const sdk::httpclient::ClientPtr& client) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  sdk::log::Logger logger_;
};

}  // namespace kv::azmon
