/*
 * Builds link targets by editing copies of the query the editor sent, then hangs them on the
 * fields of a finished result frame. addTraceDataLinks decodes the query's JSON, settles the
 * resources, derives models for the trace, the parent span and the logs, and wraps them with
 * internalLink. The KQL in those models is taken ready-made from the query's explore texts, which
 * must be filled before this runs. Decoding and the resource check precede the first change to the
 * frame, so a failed call leaves it as it was.
 */
#include "azuremonitor/loganalytics/trace_links.h"

#include <memory>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/loganalytics/traces_kql.h"
#include "azuremonitor/route_names.h"

namespace kv::azmon::loganalytics {

namespace data = sdk::data;

namespace {

// The query model as the host reads it back when the link is followed.
nlohmann::ordered_json linkQuery(const dataquery::AzureMonitorQuery& model) {
  // ordered_json keeps the members in the order the encoder wrote them, where plain json would
  // sort them.
  return nlohmann::ordered_json::parse(dataquery::EncodeAzureMonitorQuery(model));
}

data::DataLink internalLink(std::string title, const dataquery::AzureMonitorQuery& model,
                            const DatasourceInfo& dsInfo) {
  return data::DataLink{.Title = std::move(title),
                        .Internal = data::InternalDataLink{.Query = linkQuery(model),
                                                          .DatasourceUID = dsInfo.DatasourceUID,
                                                          .DatasourceName = dsInfo.DatasourceName}};
}

// A config of the field's own: configs may be shared between fields, and
// the links belong to this one.
data::FieldConfig& ownConfig(data::Field& field) {
  // The copy keeps links the config already has. A second call on the same field copies again, so
  // a reference from an earlier call must not be used afterwards.
  field.Config = field.Config ? std::make_shared<data::FieldConfig>(*field.Config)
                              : std::make_shared<data::FieldConfig>();
  return *field.Config;
}

}  // namespace

std::string traceTransactionPortalLink(std::string_view portalURL) {
  // The arguments are percent-encoded JSON: %7B is an opening brace, %22 a quote, %3A a colon, %2C
  // a comma. The ${...} parts stay as plain text so that the host can find them.
  return std::string(portalURL) +
         "/#view/AppInsightsExtension/DetailsV2Blade/ComponentId~/"
         "%7B%22ResourceId%22:%22${__data.fields.resource:percentencode}%22%7D"
         "/DataModel~/"
         "%7B"
         "%22eventId%22%3A%22${__data.fields.itemId}%22%2C"
         "%22timestamp%22%3A%22${__data.fields.startTime}%22%2C"
         "%22eventTable%22%3A%22${__data.fields.itemType}%22"
         "%7D";
}

Status addTraceDataLinks(data::Frame& frame, const types::AzureLogAnalyticsQuery& query,
                         const DatasourceInfo& dsInfo) {
  auto route = dsInfo.Routes.find(kAzurePortal);
  const std::string portal_link =
      traceTransactionPortalLink(route == dsInfo.Routes.end() ? std::string_view() : route->second.URL);

  auto decoded = dataquery::DecodeAzureMonitorQuery(query.JSON);
  if (!decoded) return Fail(decoded.error());
  dataquery::AzureMonitorQuery model = std::move(*decoded);
  if (!model.AzureTraces) model.AzureTraces.emplace();

  // The built query's list wins over the editor's, because a span seek replaces the editor's
  // resources with the ones it found.
  std::vector<std::string> resources = query.Resources;
  if (resources.empty()) resources = model.AzureTraces->Resources;
  if (resources.empty()) return Fail("no resources specified for Azure traces data link");

  dataquery::AzureMonitorQuery trace_model = model;
  trace_model.QueryType = std::string(dataquery::kQueryTypeAzureTraces);
  trace_model.AzureTraces->Resources = resources;
  trace_model.AzureTraces->ResultFormat = std::string(dataquery::kResultFormatTrace);
  trace_model.AzureTraces->Query = query.TraceExploreQuery;
  // An operation the user fixed is kept; otherwise the clicked row supplies the trace ID.
  if (!trace_model.AzureTraces->OperationId || trace_model.AzureTraces->OperationId->empty()) {
    trace_model.AzureTraces->OperationId = kTraceIDField;
  }

  dataquery::AzureMonitorQuery logs_model;
  logs_model.QueryType = std::string(dataquery::kQueryTypeAzureLogAnalytics);
  logs_model.AzureLogAnalytics.emplace();
  logs_model.AzureLogAnalytics->Query = query.TraceLogsExploreQuery;
  // Further resources are named inside the logs KQL by app(), so the model carries just the first.
  logs_model.AzureLogAnalytics->Resources = {resources.front()};

  if (query.ResultFormat == dataquery::kResultFormatTable) {
    // Copied once trace_model is complete, so the two links differ only in their KQL and title.
    dataquery::AzureMonitorQuery parent_model = trace_model;
    parent_model.AzureTraces->Query = query.TraceParentExploreQuery;
    const data::DataLink trace_link = internalLink("Explore Trace: ${__data.fields.traceID}", trace_model, dsInfo);
    const data::DataLink parent_link =
        internalLink("Explore Parent Span: ${__data.fields.parentSpanID}", parent_model, dsInfo);
    const data::DataLink portal{.Title = "Explore Trace in Azure Portal", .TargetBlank = true, .URL = portal_link};
    for (const auto& field : frame.Fields) {
      auto& links = ownConfig(*field).Links;
      links.push_back(trace_link);
      links.push_back(parent_link);
      links.push_back(portal);
    }
  }
  if (!frame.Fields.empty()) {
    // In the table format this is the first field's second pass through ownConfig; the three links
    // from the loop survive in the copy.
    ownConfig(*frame.Fields.front()).Links.push_back(internalLink("Explore Trace Logs", logs_model, dsInfo));
  }
  return {};
}

}  // namespace kv::azmon::loganalytics
