#include "azuremonitor/datasource.h"

#include <utility>

#include "azure/tokens/user_context.h"
#include "azuremonitor/executors.h"
#include "azuremonitor/query_dispatch.h"
#include "base/json_writer.h"
#include "sdk/httpadapter/resource_adapter.h"

namespace kv::azmon {

namespace {

using sdk::backend::CheckHealthResult;
using sdk::backend::HealthStatus;

constexpr char kHealthNotSupported[] = "Health checks are not supported yet by this version of the plugin";
constexpr char kResourcesNotSupported[] = "resource calls are not supported yet by this version of the plugin";

// The HTTP side of resource calls; until the editor's endpoints are served
// every call is refused plainly, before anything is sent to Azure.
sdk::httpadapter::HandlerPtr newResourceRouter() {
  return std::make_shared<sdk::httpadapter::HandlerFunc>(
      [](sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request&) {
        base::JsonWriter body;
        body.BeginObject().Key("error").String(kResourcesNotSupported).EndObject();
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(501);
        w.Write(body.Take());
      });
}

}  // namespace

DataSource::DataSource(DatasourceInfo info, Executors executors, sdk::log::Logger logger)
    : info_(std::make_shared<const DatasourceInfo>(std::move(info))),
      executors_(std::move(executors)),
      router_(newQueryRouter(info_, executors_)),
      resource_handler_(sdk::httpadapter::New(newResourceRouter())),
      logger_(std::move(logger)) {}

Result<sdk::backend::QueryDataResponse> DataSource::QueryData(const Context& ctx,
                                                              const sdk::backend::QueryDataRequest& req) {
  if (auto deprecated = deprecatedQueryResponses(req)) return std::move(*deprecated);
  return router_->QueryData(azure::tokens::WithUserFromQueryReq(ctx, &req), req);
}

Status DataSource::CallResource(const Context& ctx, const sdk::backend::CallResourceRequest& req,
                                const sdk::backend::CallResourceResponseSender& sender) {
  return resource_handler_->CallResource(azure::tokens::WithUserFromResourceReq(ctx, &req), req, sender);
}

Result<CheckHealthResult> DataSource::CheckHealth(const Context&, const sdk::backend::CheckHealthRequest&) {
  return CheckHealthResult{.Status = HealthStatus::kError, .Message = kHealthNotSupported};
}

sdk::datasource::InstanceFactoryFunc NewDatasourceFactory(DatasourceOptions options) {
  return [options = std::move(options)](const Context& ctx, const sdk::backend::DataSourceInstanceSettings& settings)
             -> Result<sdk::instancemgmt::InstancePtr> {
    const sdk::log::Logger parent = options.logger ? *options.logger : sdk::log::Default();
    sdk::log::Logger logger = parent.With({"logger", kDatasourceLoggerName});
    sdk::httpclient::ProviderPtr provider = options.provider ? options.provider : sdk::httpclient::NewProvider();
    Executors executors = options.executors ? options.executors(logger) : newExecutors(logger);

    Result<DatasourceInfo> info = NewInstanceSettings(provider, executors, logger, options.instance)(ctx, settings);
    if (!info) return Fail(info.error());
    info->DatasourceName = settings.Name;
    info->DatasourceUID = settings.UID;
    return std::make_shared<DataSource>(std::move(*info), std::move(executors), std::move(logger));
  };
}

Result<sdk::instancemgmt::InstancePtr> NewDatasource(const Context& ctx,
                                                     const sdk::backend::DataSourceInstanceSettings& settings) {
  static const sdk::datasource::InstanceFactoryFunc factory = NewDatasourceFactory({});
  return factory(ctx, settings);
}

}  // namespace kv::azmon
