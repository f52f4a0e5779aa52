#pragma once
// The answer of a Log Analytics or Application Insights query: its tables
// and the error object of a partial failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/loganalytics/response_table.h"
#include "base/error.h"

namespace kv::azmon::loganalytics {

struct AzureLogAnalyticsInnerError {
  std::string Code;
  std::string Message;
  int64_t Severity = 0;
  std::string SeverityName;
};

struct AzureLogAnalyticsAPIErrorBase {
  std::string Code;
  std::string Message;
  std::optional<AzureLogAnalyticsInnerError> Innererror;
};

struct AzureLogAnalyticsAPIError {
  std::string Code;
  std::string Message;
  std::vector<AzureLogAnalyticsAPIErrorBase> Details;
};

struct AzureLogAnalyticsResponse {
  std::vector<AzureResponseTable> Tables;
  std::optional<AzureLogAnalyticsAPIError> Error;
};

// Reads an answer body (see response_table.h for how the rows are kept).
// Faults read "failed to decode the Log Analytics response: <where>: <why>".
// With the plan of the primary table's conversion, its rows are converted
// as they are read.
Result<AzureLogAnalyticsResponse> DecodeLogAnalyticsResponse(std::string body, const FramePlan* plan = nullptr);

// The first table named exactly "PrimaryResult", or the error
// "no data as PrimaryResult table is missing from the response".
Result<const AzureResponseTable*> GetPrimaryResultTable(const AzureLogAnalyticsResponse& response);

}  // namespace kv::azmon::loganalytics
