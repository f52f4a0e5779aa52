/*
 * Converts the datasource's settings between JSON and their struct. Decoding runs one small typed
 * reader per member, each of which leaves the default in place when the member is absent or null,
 * and returns the first type error. Writing uses the same member names, so a member added to one
 * direction needs its counterpart in the other.
 */
#include "azuremonitor/types/settings.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kv::azmon::types {
namespace {

Error memberError(const char* key, const char* what) {
  return Error::New("the member \"" + std::string(key) + "\" should be " + what);
}

// Null and absent members leave the field as it is.
Status readText(const nlohmann::json& doc, const char* key, std::string& out) {
  const nlohmann::json* v = base::FindMember(doc, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(memberError(key, "a string"));
  out = v->get<std::string>();
  return {};
}

Status readBool(const nlohmann::json& doc, const char* key, bool& out) {
  const nlohmann::json* v = base::FindMember(doc, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(memberError(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

// Leaves the optional empty when no number is configured, which lets the timeout code tell "not
// set" from 0. The sign isn't checked here; resolveTimeout passes over negative values.
Status readNumber(const nlohmann::json& doc, const char* key, std::optional<double>& out) {
  const nlohmann::json* v = base::FindMember(doc, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(memberError(key, "a number"));
  out = v->get<double>();
  return {};
}

}  // namespace

Result<AzureMonitorSettings> DecodeAzureMonitorSettings(const nlohmann::json& doc) {
  if (!doc.is_object()) return Fail("the settings should be a JSON object");
  AzureMonitorSettings s;
  // The braced list is evaluated from left to right and in full before the loop starts, so all
  // members are read even when an early one fails. The order of the list decides which error is
  // reported if several members are wrong.
  for (Status st : {readText(doc, "subscriptionId", s.SubscriptionId),
                    readText(doc, "logAnalyticsDefaultWorkspace", s.LogAnalyticsDefaultWorkspace),
                    readText(doc, "appInsightsAppId", s.AppInsightsAppId),
                    readBool(doc, "batchAPIEnabled", s.BatchAPIEnabled),
                    readNumber(doc, "logsTimeout", s.LogsTimeout),
                    readNumber(doc, "metricsTimeout", s.MetricsTimeout),
                    readNumber(doc, "resourceGraphTimeout", s.ResourceGraphTimeout)}) {
    // The partly filled struct is dropped on an error, so callers never see half-decoded settings.
    if (!st) return Fail(st.error());
  }
  return s;
}

std::string ToJSON(const AzureMonitorSettings& s) {
  base::JsonWriter w;
  w.BeginObject();
  // Texts and the flag are written even when empty or false.
  w.Key("subscriptionId").String(s.SubscriptionId);
  w.Key("logAnalyticsDefaultWorkspace").String(s.LogAnalyticsDefaultWorkspace);
  w.Key("appInsightsAppId").String(s.AppInsightsAppId);
  w.Key("batchAPIEnabled").Bool(s.BatchAPIEnabled);
  // This tests whether a value is present, not whether it is nonzero. A limit of 0 is written out
  // and survives a round trip, whereas an unset limit leaves no member behind.
  if (s.LogsTimeout) w.Key("logsTimeout").Double(*s.LogsTimeout);
  if (s.MetricsTimeout) w.Key("metricsTimeout").Double(*s.MetricsTimeout);
  if (s.ResourceGraphTimeout) w.Key("resourceGraphTimeout").Double(*s.ResourceGraphTimeout);
  w.EndObject();
  return w.Take();
}

}  // namespace kv::azmon::types
