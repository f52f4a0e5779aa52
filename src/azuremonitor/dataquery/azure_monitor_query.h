#pragma once
// The query document that the query editor writes into every data query:
// one object per Azure service, flat fields of older editors and the
// template-variable query.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/dataquery/json_fields.h"
#include "azuremonitor/dataquery/metric_query.h"
#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/dataquery/template_variable.h"
#include "base/error.h"

namespace kv::azmon::dataquery {

struct AzureMonitorQuery {
  std::string RefId;
  std::optional<bool> Hide;
  std::optional<std::string> QueryType;
  std::optional<std::string> Subscription;
  std::vector<std::string> Subscriptions;
  std::optional<AzureMetricQuery> AzureMonitor;
  std::optional<AzureLogsQuery> AzureLogAnalytics;
  std::optional<AzureResourceGraphQuery> AzureResourceGraph;
  std::optional<AzureTracesQuery> AzureTraces;
  std::optional<AzureHealthModelsQuery> AzureHealthModels;
  std::optional<TemplateVariableQuery> KorvaneTemplateVariableFn;
  // Flat fields of the older template-variable editor.
  std::optional<std::string> ResourceGroup;
  std::optional<std::string> Namespace;
  std::optional<std::string> Resource;
  std::optional<std::string> Region;
  std::optional<std::string> CustomNamespace;
  std::optional<std::string> MetricName;
  std::optional<std::string> Dimension;
  std::optional<std::string> Query;
  std::optional<double> Timeout;
  // Reference to the datasource, carried unchanged.
  std::optional<nlohmann::json> Datasource;
  std::vector<std::string> KeepCookies;

  bool operator==(const AzureMonitorQuery&) const = default;
};
KV_JSON_RECORD(AzureMonitorQuery);

// Decodes a query document. Text that is not JSON, or a value whose type does
// not fit its member, gives an error naming the place.
Result<AzureMonitorQuery> DecodeAzureMonitorQuery(std::string_view json_text);
// The same decoding in one pass over the text, each value read into its
// place as simdjson's On-Demand parser reaches it; none for a text it leaves
// to the decoders below (not JSON, not an object, longer than 16 KiB, a
// member named twice, nested deeply, and the like). DecodeAzureMonitorQuery
// takes it whenever it answers.
std::optional<Result<AzureMonitorQuery>> DecodeAzureMonitorQueryInOnePass(std::string_view json_text);
// The same decoding straight from the text as simdjson parses it, without a
// nlohmann document in between; none for a text it leaves to the general
// path (not JSON, longer than 16 KiB, nested too deeply, and the like).
// DecodeAzureMonitorQuery takes it for a text the one pass leaves.
std::optional<Result<AzureMonitorQuery>> DecodeAzureMonitorQueryDirect(std::string_view json_text);
// The general decoding alone: a nlohmann document, then the member
// readers. It has the final word where the faster ones leave a text.
Result<AzureMonitorQuery> DecodeAzureMonitorQueryGenerally(std::string_view json_text);
// Writes the document back: members in declaration order, optional members
// left out when absent or empty.
std::string EncodeAzureMonitorQuery(const AzureMonitorQuery& query);

}  // namespace kv::azmon::dataquery
