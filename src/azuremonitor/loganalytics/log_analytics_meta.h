#pragma once
// The "custom" record of Log Analytics frames.
#include <string>
#include <vector>

#include "sdk/data/frame_meta.h"

namespace kv::azmon::loganalytics {

struct LogAnalyticsMeta : sdk::data::CustomMeta {
  // The Kusto type of every column, in column order; always written.
  std::vector<std::string> ColumnTypes;
  // The Azure Portal deep link of "logs" results; left out when empty.
  std::string AzurePortalLink;

  // {"azureColumnTypes":[...],"azurePortalLink":"..."}
  void WriteJSON(base::JsonWriter& w) const override;
};

}  // namespace kv::azmon::loganalytics
