/*
 * Builds the table that maps each service name to its base URL, OAuth scopes and fixed headers.
 * The credentials decide the cloud first. A customized cloud takes its whole table from the
 * datasource's JSON, while other clouds have their endpoints looked up, turned into scopes and
 * shared among the services that use the same endpoint. Any failure on the way returns an error
 * instead of a partial table.
 */
#include "azuremonitor/routes.h"

#include "azure/credentials/default_credentials.h"
#include "azure/settings/clouds.h"
#include "azuremonitor/azmoncredentials/azmon_credentials.h"
#include "azuremonitor/route_names.h"
#include "base/json_reader.h"
#include "base/url.h"

namespace kv::azmon {
namespace {

namespace az = azure::settings;

// Decodes the routes exactly as the datasource gives them: no default headers are added and no
// scopes are derived, so the JSON has to carry both where a service needs them.
Result<RouteMap> customizedRoutes(std::string_view json_data) {
  auto doc = base::ParseJSON(json_data);
  if (!doc) return Fail(Error::Wrap("error getting customized cloud settings", doc.error()));
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(Error::Wrap("error getting customized cloud settings",
                            Error::New("the settings should be a JSON object")));
  }
  const nlohmann::json* routes = base::FindMember(*doc, "customizedRoutes");
  // An absent member and an explicit null fail alike, because a customized cloud has no built-in
  // endpoints to fall back on.
  if (routes == nullptr || routes->is_null()) {
    return Fail("unable to instantiate routes, customizedRoutes must be set");
  }
  auto decoded = types::DecodeRouteMap(*routes);
  if (!decoded) return Fail(Error::Wrap("error getting customized cloud settings", decoded.error()));
  return decoded;
}

// A property the datasource cannot work without.
Result<std::string> requiredProperty(const az::AzureCloudSettings& cloud, const char* key,
                                     std::string_view service) {
  auto it = cloud.Properties.find(key);
  // Only a missing key fails here. A property that is present but empty is returned as it is and,
  // for the endpoints that become scopes, is left to the URL check in audienceToScopes.
  if (it == cloud.Properties.end()) {
    return Fail("the Azure cloud '" + cloud.Name + "' doesn't have configuration for " + std::string(service));
  }
  return it->second;
}

}  // namespace

// Compares the whole name, so every name other than the two listed here ends at the public cloud's
// address.
std::string defaultMetricsDataPlaneURL(std::string_view cloud_name) {
  if (cloud_name == az::kAzureChina) return "https://metrics.monitor.azure.cn";
  if (cloud_name == az::kAzureUSGovernment) return "https://metrics.monitor.azure.us";
  return "https://metrics.monitor.azure.com";
}

Result<std::vector<std::string>> audienceToScopes(std::string_view audience) {
  auto u = base::ParseURL(audience);
  // Text can parse as a URL and still lack a scheme or host, as a relative path does. Such a value
  // can't name a token audience, so both parts are required.
  if (!u || u->scheme.empty() || u->host.empty()) {
    return Fail("endpoint resource ID (audience) '" + std::string(audience) + "' invalid");
  }
  u->path = base::JoinPath(u->path, ".default");
  return std::vector<std::string>{u->String()};
}

Result<RouteMap> getAzureMonitorRoutes(const az::AzureSettings& settings,
                                       const azure::credentials::CredentialsPtr& credentials,
                                       std::string_view json_data) {
  auto cloud_name = azure::credentials::GetAzureCloud(settings, credentials);
  if (!cloud_name) return Fail(cloud_name.error());
  // This has to come before the cloud lookup, since a customized cloud is described by the
  // datasource's JSON and not by the cloud settings.
  if (*cloud_name == azmoncredentials::kAzureCustomizedCloud) return customizedRoutes(json_data);

  auto cloud = az::GetCloud(settings, *cloud_name);
  if (!cloud) return Fail(cloud.error());
  auto resource_manager = requiredProperty(*cloud, az::kPropResourceManager, "Azure Resource Manager");
  if (!resource_manager) return Fail(resource_manager.error());
  auto log_analytics = requiredProperty(*cloud, az::kPropLogAnalytics, "Azure Log Analytics");
  if (!log_analytics) return Fail(log_analytics.error());
  auto portal = requiredProperty(*cloud, az::kPropPortal, "Azure Portal");
  if (!portal) return Fail(portal.error());

  std::string data_plane;
  // The data-plane property is optional, unlike the three above. An absent or empty value selects
  // the default for the cloud's name.
  if (auto it = cloud->Properties.find(az::kPropMetricsDataPlane);
      it != cloud->Properties.end() && !it->second.empty()) {
    data_plane = it->second;
  } else {
    data_plane = defaultMetricsDataPlaneURL(cloud->Name);
  }

  // All scopes are derived before any route is built, so one bad endpoint fails the whole table.
  // The portal URL is left out because its route carries no scopes.
  auto management_scopes = audienceToScopes(*resource_manager);
  if (!management_scopes) return Fail(management_scopes.error());
  auto logs_scopes = audienceToScopes(*log_analytics);
  if (!logs_scopes) return Fail(logs_scopes.error());
  auto data_plane_scopes = audienceToScopes(data_plane);
  if (!data_plane_scopes) return Fail(data_plane_scopes.error());

  const std::map<std::string, std::string> app_headers = {{kAppHeaderName, kAppHeaderValue}};
  const std::map<std::string, std::string> logs_headers = {{kAppHeaderName, kAppHeaderValue},
                                                           {"Cache-Control", "public, max-age=60"}};
  // Azure Monitor and Resource Graph get copies of this one route, and the three log services get
  // copies of the next. A change to either template therefore reaches each service assigned from
  // it below.
  const AzRoute management{*resource_manager, *management_scopes, app_headers, {}};
  const AzRoute logs{*log_analytics, *logs_scopes, logs_headers, {}};

  RouteMap routes;
  routes[kAzureMonitor] = management;
  routes[kAzureResourceGraph] = management;
  routes[kAzureLogAnalytics] = logs;
  routes[kAzureTraces] = logs;
  routes[kSpanSeek] = logs;
  // The portal entry holds just a base URL, with no scopes and no headers.
  routes[kAzurePortal] = AzRoute{*portal, {}, {}, {}};
  routes[kAzureMonitorBatchMetrics] = AzRoute{data_plane, *data_plane_scopes, app_headers, {}};
  return routes;
}

}  // namespace kv::azmon
