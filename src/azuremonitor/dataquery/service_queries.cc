/*
 * Lists the JSON members of the logs, resource graph, traces and health model queries, from which
 * the codec macros build their reading and writing.
 */
#include "azuremonitor/dataquery/service_queries.h"

#include "azuremonitor/dataquery/json_element_fields.h"
#include "azuremonitor/dataquery/json_ondemand_fields.h"

namespace kv::azmon::dataquery {

namespace {

KV_JSON_MEMBERS(AzureLogsQuery) {
  f("query", r.Query)("resultFormat", r.ResultFormat);
  f.Opt("resources", r.Resources);
  f("dashboardTime", r.DashboardTime)("timeColumn", r.TimeColumn)("basicLogsQuery", r.BasicLogsQuery);
  f("logTier", r.LogTier)("workspace", r.Workspace)("mode", r.Mode)("builderQuery", r.BuilderQuery);
  f("resource", r.Resource)("intersectTime", r.IntersectTime);
}
KV_JSON_MEMBERS(AzureResourceGraphQuery) {
  f("query", r.Query)("resultFormat", r.ResultFormat)("scope", r.Scope);
}
KV_JSON_MEMBERS(AzureTracesFilter) {
  f("property", r.Property)("operation", r.Operation)("filters", r.Filters);
}
// "resultFormat" comes before "query" here, unlike in the logs query, so with both of the wrong
// type the error names "resultFormat".
KV_JSON_MEMBERS(AzureTracesQuery) {
  f("resultFormat", r.ResultFormat);
  f.Opt("resources", r.Resources);
  f("operationId", r.OperationId);
  f.Opt("traceTypes", r.TraceTypes);
  f.Opt("filters", r.Filters);
  f("query", r.Query);
}
// A name must stay within 31 bytes for its record to be read in one pass; "healthModelResourceId"
// takes 21.
KV_JSON_MEMBERS(AzureHealthModelsQuery) {
  f("healthModelResourceId", r.HealthModelResourceId)("queryType", r.QueryType);
}

}  // namespace

KV_JSON_RECORD_CODEC(AzureLogsQuery)
KV_JSON_RECORD_CODEC(AzureResourceGraphQuery)
KV_JSON_RECORD_CODEC(AzureTracesFilter)
KV_JSON_RECORD_CODEC(AzureTracesQuery)
KV_JSON_RECORD_CODEC(AzureHealthModelsQuery)

}  // namespace kv::azmon::dataquery
