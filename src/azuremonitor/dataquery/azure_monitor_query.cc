#include "azuremonitor/dataquery/azure_monitor_query.h"

#include "base/json_reader.h"

namespace kv::azmon::dataquery {

namespace {

KV_JSON_MEMBERS(AzureMonitorQuery) {
  f("refId", r.RefId)("hide", r.Hide)("queryType", r.QueryType)("subscription", r.Subscription);
  f.Opt("subscriptions", r.Subscriptions);
  f("azureMonitor", r.AzureMonitor)("azureLogAnalytics", r.AzureLogAnalytics);
  f("azureResourceGraph", r.AzureResourceGraph)("azureTraces", r.AzureTraces);
  f("azureHealthModels", r.AzureHealthModels)("korvaneTemplateVariableFn", r.KorvaneTemplateVariableFn);
  f("resourceGroup", r.ResourceGroup)("namespace", r.Namespace)("resource", r.Resource);
  f("region", r.Region)("customNamespace", r.CustomNamespace)("metricName", r.MetricName);
  f("dimension", r.Dimension)("query", r.Query)("timeout", r.Timeout)("datasource", r.Datasource);
  f.Opt("keepCookies", r.KeepCookies);
}

}  // namespace

KV_JSON_RECORD_CODEC(AzureMonitorQuery)

Result<AzureMonitorQuery> DecodeAzureMonitorQuery(std::string_view json_text) {
  auto doc = base::ParseJSON(json_text);
  // ParseJSON refuses documents nested too deeply to copy or write safely.
  if (!doc) return std::unexpected(doc.error());
  AzureMonitorQuery query;
  if (auto st = DecodeValue(*doc, query, ""); !st) return std::unexpected(st.error());
  return query;
}

std::string EncodeAzureMonitorQuery(const AzureMonitorQuery& query) {
  base::JsonWriter w;
  EncodeValue(w, query);
  return w.Take();
}

}  // namespace kv::azmon::dataquery
