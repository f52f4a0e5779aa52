/*
 * Builds a factory that turns one datasource's settings into a DatasourceInfo in a fixed chain:
 * decode the JSON, read the Azure settings, pick credentials, build routes, then create one
 * service per name. The first failing step ends the call with its error, so a partly filled record
 * is not returned. The returned function owns the provider, names, logger and options, and every
 * call shares them.
 */
#include "azuremonitor/instance_settings.h"

#include "azuremonitor/assertion_service.h"
#include "azuremonitor/instance_steps.h"
#include "azuremonitor/route_names.h"

namespace kv::azmon {

InstanceSettingsFunc NewInstanceSettings(sdk::httpclient::ProviderPtr provider, std::vector<std::string> executor_names,
                                         sdk::log::Logger logger, InstanceSettingsOptions options) {
  // An empty std::function would throw when called, so the default goes in before options is moved
  // into the lambda.
  if (!options.env) options.env = base::ProcessEnv();
  return [provider = std::move(provider), names = std::move(executor_names), logger = std::move(logger),
          options = std::move(options)](const Context& ctx,
                                        const sdk::backend::DataSourceInstanceSettings& settings)
             -> Result<DatasourceInfo> {
    auto decoded = decodeInstanceSettings(settings.JSONData);
    if (!decoded) return Fail(decoded.error());

    auto azure_settings = readAzureSettings(ctx, options.env, logger);
    if (!azure_settings) return Fail(azure_settings.error());
    // This changes the settings in place, so it has to run before the credentials, routes and
    // clients read them.
    applyAssertionService(*azure_settings, options.env);

    auto credentials = getInstanceCredentials(decoded->JSONData, settings.DecryptedSecureJSONData, *azure_settings);
    if (!credentials) return Fail(credentials.error());

    auto routes = getInstanceRoutes(*azure_settings, *credentials, settings.JSONData, *decoded);
    if (!routes) return Fail(routes.error());

    if (auto st = checkCurrentUserAllowed(ctx, *credentials); !st) return Fail(st.error());

    // The record must hold its credentials and routes before the loop, because
    // getDatasourceService is handed info. decoded is moved from here and must not be read
    // afterwards.
    DatasourceInfo info = newDatasourceInfo(*credentials, std::move(*decoded), settings.DecryptedSecureJSONData,
                                            settings.ID, std::move(*routes));

    for (const auto& name : names) {
      auto service = getDatasourceService(ctx, settings, *azure_settings, *provider, info, name, logger, options.auth);
      if (!service) return Fail(service.error());
      info.Services[name] = std::move(*service);
    }

    if (info.Routes.contains(kAzureMonitorBatchMetrics)) {
      // The URL is checked before a client is built for it, so a bad one fails the whole instance.
      if (auto st = validateBatchRoute(info.Routes); !st) return Fail(st.error());
      auto service = getDatasourceService(ctx, settings, *azure_settings, *provider, info, kAzureMonitorBatchMetrics,
                                          logger, options.auth);
      if (!service) return Fail(service.error());
      info.Services[kAzureMonitorBatchMetrics] = std::move(*service);
    }
    return info;
  };
}

}  // namespace kv::azmon
