/*
 * Turns cloud definitions into one lookup over a fixed table and a per-settings list.
 * SetCustomClouds fills that list by way of ParseCustomClouds, which checks the JSON types item by
 * item and stops at the first mismatch; GetCloud searches the table before the list. The settings
 * record carries both the parsed list and its source text, written together, so that the text can
 * tell whether the list is still current.
 */
#include "azure/settings/clouds.h"

#include "base/json_reader.h"

namespace kv::azure::settings {
namespace {

// Nine parameters of one type: swapping two arguments still compiles, so the calls below must keep
// to this order.
AzureCloudSettings builtin(std::string name, std::string display, std::string authority,
                           std::string resource_manager, std::string log_analytics, std::string portal,
                           std::string prometheus, std::string ossrdbms, std::string data_explorer) {
  AzureCloudSettings c;
  c.Name = std::move(name);
  c.DisplayName = std::move(display);
  c.AadAuthority = std::move(authority);
  c.Properties = {
      {kPropResourceManager, std::move(resource_manager)},
      {kPropLogAnalytics, std::move(log_analytics)},
      {kPropPortal, std::move(portal)},
      {kPropPrometheusResourceId, std::move(prometheus)},
      {kPropOssrdbmsResourceId, std::move(ossrdbms)},
      {kPropAzureDataExplorerSuffix, std::move(data_explorer)},
  };
  return c;
}

// The decoding error alone, worded like the JSON reader's own errors: the
// callers log or return it as it is.
Error typeError(const nlohmann::json& got, const std::string& into, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(got.type_name()) + " into " + into + " of type " +
                    std::string(want));
}

std::string ofCloud(std::string_view what, size_t index) {
  return std::string(what) + " of cloud " + std::to_string(index);
}

// Reads an optional text member; null and absent leave `out` unchanged.
Status readText(const nlohmann::json& obj, const char* key, size_t index, std::string& out) {
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Fail(typeError(*v, ofCloud("\"" + std::string(key) + "\"", index), "string"));
  }
  out = v->get<std::string>();
  return {};
}

}  // namespace

const std::vector<AzureCloudSettings>& BuiltinClouds() {
  // Built on the first call and kept for the life of the program, so callers may hold the returned
  // reference.
  static const std::vector<AzureCloudSettings> clouds = {
      builtin(kAzurePublic, "Azure", "https://login.microsoftonline.com/",
              "https://management.azure.com/", "https://api.loganalytics.io/",
              "https://portal.azure.com", "https://prometheus.monitor.azure.com",
              "https://ossrdbms-aad.database.windows.net", ".kusto.windows.net"),
      builtin(kAzureChina, "Azure China", "https://login.chinacloudapi.cn/",
              "https://management.chinacloudapi.cn/", "https://api.loganalytics.azure.cn/",
              "https://portal.azure.cn", "https://prometheus.monitor.azure.cn",
              "https://ossrdbms-aad.database.chinacloudapi.cn", ".kusto.chinacloudapi.cn"),
      builtin(kAzureUSGovernment, "Azure US Government", "https://login.microsoftonline.us/",
              "https://management.usgovcloudapi.net/", "https://api.loganalytics.us/",
              "https://portal.azure.us", "https://prometheus.monitor.azure.us",
              "https://ossrdbms-aad.database.usgovcloudapi.net", ".kusto.usgovcloudapi.net"),
  };
  return clouds;
}

Result<AzureCloudSettings> GetCloud(const AzureSettings& settings, std::string_view name) {
  for (const auto& c : BuiltinClouds()) {
    if (c.Name == name) return c;
  }
  // Reached for names outside the table; of two custom clouds with one name, the earlier is
  // returned. The comparison is case-sensitive, so "azurecloud" does not match the built-in
  // "AzureCloud".
  for (const auto& c : settings.CustomCloudList) {
    if (c.Name == name) return c;
  }
  return Fail("the Azure cloud '" + std::string(name) + "' is not supported");
}

Result<std::vector<AzureCloudSettings>> ParseCustomClouds(std::string_view json_text) {
  auto doc = base::ParseJSON(json_text);
  if (!doc) return Fail(doc.error());
  std::vector<AzureCloudSettings> clouds;
  // The JSON text null counts as an empty list, not as an error.
  if (doc->is_null()) return clouds;
  if (!doc->is_array()) return Fail(typeError(*doc, "custom clouds", "array"));
  clouds.reserve(doc->size());
  for (size_t i = 0; i < doc->size(); ++i) {
    const nlohmann::json& item = (*doc)[i];
    // Positions count from 0: in [{"name":"A"}, 5] the second item fails with "json: cannot
    // unmarshal number into cloud 1 of type object".
    if (!item.is_object()) return Fail(typeError(item, "cloud " + std::to_string(i), "object"));
    AzureCloudSettings c;
    // No member is required: an item {} gives a cloud whose name, authority and properties are
    // empty.
    if (auto s = readText(item, "name", i, c.Name); !s) return Fail(s.error());
    if (auto s = readText(item, "displayName", i, c.DisplayName); !s) return Fail(s.error());
    if (auto s = readText(item, "aadAuthority", i, c.AadAuthority); !s) return Fail(s.error());
    if (const nlohmann::json* props = base::FindMember(item, "properties"); props && !props->is_null()) {
      if (!props->is_object()) {
        return Fail(typeError(*props, ofCloud("\"properties\"", i), "object"));
      }
      for (auto it = props->begin(); it != props->end(); ++it) {
        if (it->is_null()) {
          // A null property is stored as an empty string, so its key exists, unlike that of an
          // absent property.
          c.Properties[it.key()] = "";
        } else if (it->is_string()) {
          c.Properties[it.key()] = it->get<std::string>();
        } else {
          return Fail(typeError(*it, ofCloud("property \"" + it.key() + "\"", i), "string"));
        }
      }
    }
    clouds.push_back(std::move(c));
  }
  return clouds;
}

Status SetCustomClouds(AzureSettings& settings, std::string_view json_text) {
  // The comparison is on the raw text, so a change in spacing alone parses again. On fresh
  // settings the stored text is empty, and an empty input succeeds without reaching the parser.
  if (json_text == settings.CustomCloudListJSON) return {};
  auto clouds = ParseCustomClouds(json_text);
  if (!clouds) return Fail(clouds.error());
  // The list and the text must change together; a text that does not belong to the list would make
  // a later call skip a needed parse.
  settings.CustomCloudList = std::move(*clouds);
  settings.CustomCloudListJSON = std::string(json_text);
  return {};
}

}  // namespace kv::azure::settings
