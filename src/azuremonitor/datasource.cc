/*
 * Builds a datasource instance from the host's settings and passes the host's calls on. The
 * factory makes the logger, HTTP provider and executors, builds the record with them and hands the
 * results to the instance, whose constructor derives the query router and resource handler. Calls
 * that are passed on get a context with the user attached, while the record they share stays
 * const.
 */
#include "azuremonitor/datasource.h"

#include <utility>

#include "azure/tokens/user_context.h"
#include "azuremonitor/executors.h"
#include "azuremonitor/health_check.h"
#include "azuremonitor/query_dispatch.h"
#include "azuremonitor/resourceproxy/resource_handler.h"
#include "sdk/httpadapter/resource_adapter.h"

namespace kv::azmon {

// Members are initialised in declaration order: router_ and resource_handler_ read info_ and
// executors_, so those two must stay declared before them. The logger is moved last, after the
// resource router was given it.
DataSource::DataSource(DatasourceInfo info, Executors executors, sdk::log::Logger logger)
    : info_(std::make_shared<const DatasourceInfo>(std::move(info))),
      executors_(std::move(executors)),
      router_(newQueryRouter(info_, executors_)),
      resource_handler_(sdk::httpadapter::New(resourceproxy::NewResourceRouter(info_, executors_, logger))),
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

Result<sdk::backend::CheckHealthResult> DataSource::CheckHealth(const Context& ctx,
                                                                const sdk::backend::CheckHealthRequest& req) {
  // The person who tests the datasource is the one whose credentials a
  // current-user datasource uses.
  const Context call = azure::tokens::WithUserFromHealthCheckReq(ctx, &req);
  // A copy, as the calls of the instance share the const record, while the namespace belongs to
  // this request alone.
  DatasourceInfo dsInfo = *info_;
  dsInfo.Namespace = req.PluginContext.Namespace;
  // The qualifier is needed: a plain CheckHealth would name this member function.
  return azmon::CheckHealth(call, dsInfo);
}

sdk::datasource::InstanceFactoryFunc NewDatasourceFactory(DatasourceOptions options) {
  // The factory keeps the options by value and can run many times; the fallbacks for logger,
  // provider and executors are worked out anew in each run.
  return [options = std::move(options)](const Context& ctx, const sdk::backend::DataSourceInstanceSettings& settings)
             -> Result<sdk::instancemgmt::InstancePtr> {
    const sdk::log::Logger parent = options.logger ? *options.logger : sdk::log::Default();
    sdk::log::Logger logger = parent.With({"logger", kDatasourceLoggerName});
    sdk::httpclient::ProviderPtr provider = options.provider ? options.provider : sdk::httpclient::NewProvider();
    Executors executors = options.executors ? options.executors(logger) : newExecutors(logger);

    // NewInstanceSettings returns a function that is called at once. It takes executors, so this
    // has to come before they are moved into the instance.
    Result<DatasourceInfo> info = NewInstanceSettings(provider, executors, logger, options.instance)(ctx, settings);
    if (!info) return Fail(info.error());
    info->DatasourceName = settings.Name;
    info->DatasourceUID = settings.UID;
    return std::make_shared<DataSource>(std::move(*info), std::move(executors), std::move(logger));
  };
}

Result<sdk::instancemgmt::InstancePtr> NewDatasource(const Context& ctx,
                                                     const sdk::backend::DataSourceInstanceSettings& settings) {
  // Built once, on the first call, and C++ makes that initialisation thread-safe. Later calls
  // reuse the factory but each gets a new instance.
  static const sdk::datasource::InstanceFactoryFunc factory = NewDatasourceFactory({});
  return factory(ctx, settings);
}

}  // namespace kv::azmon
