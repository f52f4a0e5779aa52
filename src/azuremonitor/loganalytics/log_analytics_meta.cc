/*
 * Streams the custom record of a frame straight into the JSON writer, with the column types before
 * the portal link.
 */
#include "azuremonitor/loganalytics/log_analytics_meta.h"

namespace kv::azmon::loganalytics {

void LogAnalyticsMeta::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("azureColumnTypes").BeginArray();
  for (const auto& t : ColumnTypes) w.String(t);
  w.EndArray();
  if (!AzurePortalLink.empty()) w.Key("azurePortalLink").String(AzurePortalLink);
  w.EndObject();
}

}  // namespace kv::azmon::loganalytics
