#pragma once
// The datasource instance: one per configured Azure Monitor datasource. It
// owns the datasource record, the service executors and the query router,
// and answers the host's queries, resource calls and health checks.
#include <functional>
#include <memory>
#include <optional>

#include "azuremonitor/executor.h"
#include "azuremonitor/instance_settings.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/query_data.h"
#include "sdk/backend/records.h"
#include "sdk/datasource/instance_provider.h"
#include "sdk/datasource/query_type_mux.h"
#include "sdk/httpclient/provider.h"
#include "sdk/instancemgmt/instance_manager.h"
#include "sdk/log/logger.h"

namespace kv::azmon {

// The "logger" attribute of every line the datasource writes.
inline constexpr char kDatasourceLoggerName[] = "tsdb.azuremonitor";

// The instance owns no resource beyond memory: clients, executors and the
// record go away with the last call that still holds the instance, so it has
// no dispose step.
class DataSource : public sdk::instancemgmt::Instance,
                   public sdk::backend::QueryDataHandler,
                   public sdk::backend::CallResourceHandler,
                   public sdk::backend::CheckHealthHandler {
 public:
  // A missing executor is a programming error (std::logic_error).
  DataSource(DatasourceInfo info, Executors executors, sdk::log::Logger logger);

  // Queries of a deprecated type are answered alone (the others are not
  // run); otherwise the queries go to their service's executor with the
  // signed-in user attached to the call.
  Result<sdk::backend::QueryDataResponse> QueryData(const Context& ctx,
                                                    const sdk::backend::QueryDataRequest& req) override;

  // Attaches the signed-in user and serves the call with the resource
  // handler: the editor's allow-listed paths are forwarded to their service.
  Status CallResource(const Context& ctx, const sdk::backend::CallResourceRequest& req,
                      const sdk::backend::CallResourceResponseSender& sender) override;

  // Checks with the tester's own identity that the resource manager, Log
  // Analytics and Resource Graph answer; never fails as a call.
  Result<sdk::backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                      const sdk::backend::CheckHealthRequest& req) override;

  const DatasourceInfo& info() const { return *info_; }
  const Executors& executors() const { return executors_; }

 private:
  std::shared_ptr<const DatasourceInfo> info_;
  Executors executors_;
  std::shared_ptr<sdk::datasource::QueryTypeMux> router_;
  std::shared_ptr<sdk::backend::CallResourceHandler> resource_handler_;
  sdk::log::Logger logger_;
};

// What the instance factory is built from; the defaults are those of the
// plugin process.
struct DatasourceOptions {
  // Parent of the datasource logger; default: the process logger.
  std::optional<sdk::log::Logger> logger;
  // Makes the executors from the datasource logger; default: newExecutors.
  std::function<Executors(const sdk::log::Logger&)> executors;
  // Makes the HTTP clients of the services; default: a provider with no options.
  sdk::httpclient::ProviderPtr provider;
  // Environment and token options of the record's clients.
  InstanceSettingsOptions instance;
};

sdk::datasource::InstanceFactoryFunc NewDatasourceFactory(DatasourceOptions options);

// The instance factory of the plugin: a `DataSource` from the host's
// settings of one datasource, or the error that prevented building it
// (returned unchanged).
Result<sdk::instancemgmt::InstancePtr> NewDatasource(const Context& ctx,
                                                     const sdk::backend::DataSourceInstanceSettings& settings);

}  // namespace kv::azmon
