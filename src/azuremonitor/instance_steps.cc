/*
 * The single steps behind the instance factory: decoding the settings, reading the Azure settings,
 * choosing credentials, building routes with their time limits, two checks and the assembly of the
 * record. They keep no state; what one step yields is passed to the next as an argument.
 * DecodedSettings carries the same JSON twice, as a raw map and as typed settings, because later
 * steps read both.
 */
#include "azuremonitor/instance_steps.h"

#include "azure/credentials/default_credentials.h"
#include "azure/settings/read_settings.h"
#include "azuremonitor/azmoncredentials/azmon_credentials.h"
#include "azuremonitor/route_names.h"
#include "azuremonitor/route_timeouts.h"
#include "azuremonitor/routes.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "sdk/config/korvane_cfg.h"

namespace kv::azmon {

Result<DecodedSettings> decodeInstanceSettings(std::string_view json_data) {
  constexpr std::string_view kContext = "error reading settings";
  auto doc = base::ParseJSON(json_data);
  if (!doc) return Fail(Error::Wrap(kContext, doc.error()));
  DecodedSettings d;
  if (doc->is_null()) {
    // A null document decodes as an empty map and default settings.
    return d;
  }
  if (!doc->is_object()) return Fail(Error::Wrap(kContext, Error::New("the settings should be a JSON object")));
  // The typed settings are decoded while doc is still whole; the move into d.JSONData below leaves
  // it without its content.
  auto settings = types::DecodeAzureMonitorSettings(*doc);
  if (!settings) return Fail(Error::Wrap(kContext, settings.error()));
  d.JSONData = std::move(*doc);
  d.Settings = std::move(*settings);
  return d;
}

Result<azure::settings::AzureSettings> readAzureSettings(const Context& ctx, const base::EnvLookup& env,
                                                         const sdk::log::Logger& logger) {
  auto s = azure::settings::ReadSettings(ctx, env, logger);
  if (!s) {
    logger.Error("failed to read Azure settings from Korvane", {"error", s.error()});
    return Fail(s.error());
  }
  return s;
}

Result<azure::credentials::CredentialsPtr> getInstanceCredentials(
    const nlohmann::json& json_data, const std::map<std::string, std::string>& secure,
    const azure::settings::AzureSettings& settings) {
  // There are three outcomes: an error is wrapped, a non-null pointer is the datasource's own
  // credentials, and success with a null pointer means it names none, so the defaults apply.
  auto c = azmoncredentials::FromDatasourceData(json_data, secure);
  if (!c) return Fail(Error::Wrap("error getting credentials", c.error()));
  if (*c) return *c;
  return azure::credentials::GetDefaultCredentials(settings);
}

Result<RouteMap> getInstanceRoutes(const azure::settings::AzureSettings& settings,
                                   const azure::credentials::CredentialsPtr& credentials,
                                   std::string_view raw_json, const DecodedSettings& decoded) {
  auto routes = getAzureMonitorRoutes(settings, credentials, raw_json);
  if (!routes) return Fail(routes.error());
  // The legacy limit comes from the raw map, not the typed settings, and is read once for all
  // routes.
  const auto legacy = legacyTimeout(decoded.JSONData);
  // The loop binds by reference so that the limit is written into the table itself; a copy would
  // lose it.
  for (auto& [name, route] : *routes) route.Timeout = resolveTimeout(name, decoded.Settings, legacy);
  return routes;
}

Status checkCurrentUserAllowed(const Context& ctx, const azure::credentials::CredentialsPtr& credentials) {
  // Null credentials and every other authentication type pass without a look at the toggles.
  if (!credentials || credentials->AzureAuthType() != azure::credentials::kAzureAuthCurrentUserIdentity) {
    return {};
  }
  const auto toggles = sdk::config::KorvaneConfigFromContext(ctx).GetFeatureToggles();
  if (toggles.IsEnabled(kUserAuthToggle)) return {};
  return Fail(Error::WithSource(ErrorSource::kDownstream,
                                Error::New("current user authentication is not enabled for azure monitor")));
}

// The parameters are taken by value and moved into the record, so a caller that no longer needs
// its copies can move them in.
DatasourceInfo newDatasourceInfo(azure::credentials::CredentialsPtr credentials, DecodedSettings decoded,
                                 std::map<std::string, std::string> secure, int64_t datasource_id,
                                 RouteMap routes) {
  DatasourceInfo info;
  info.Credentials = std::move(credentials);
  info.Settings = std::move(decoded.Settings);
  info.JSONData = std::move(decoded.JSONData);
  info.DecryptedSecureJSONData = std::move(secure);
  info.DatasourceID = datasource_id;
  info.Routes = std::move(routes);
  return info;
}

Status validateBatchRoute(const RouteMap& routes) {
  auto it = routes.find(kAzureMonitorBatchMetrics);
  // Without a batch route there is nothing to check, which makes the call valid for any table.
  if (it == routes.end()) return {};
  auto u = base::ParseURL(it->second.URL);
  if (u && !u->scheme.empty() && !u->host.empty()) return {};
  return Fail("invalid " + std::string(kAzureMonitorBatchMetrics) + " route URL " + base::Quote(it->second.URL) +
              ": must be an absolute URL like " + kExampleMetricsDataPlaneURL);
}

}  // namespace kv::azmon
