#pragma once
// The answer of a Resource Graph query: {"data": <table>, "$skipToken": ...,
// "resultTruncated": ..., ...} on success, an error whose source follows the
// status otherwise.
#include <string>

#include "azuremonitor/loganalytics/response_table.h"
#include "base/error.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::resourcegraph {

// One page of an answer.
struct AzureResourceGraphResponse {
  loganalytics::AzureResponseTable Data;
  // The token that asks for the next page; empty on the last one.
  std::string SkipToken;
  // Azure cut the result without offering more pages ("resultTruncated" is
  // true or the text "true"): it pages only projections that keep "id".
  bool ResultTruncated = false;
};

// The page of a 2xx answer (a missing "data" has no columns or rows), or a
// decoding failure. Any other status gives
// "<status>. Azure Resource Graph error: <body>", from the plugin for the
// statuses only a faulty request causes (405, 406, 412, 413, 414, 416, 417,
// 426, 431, 501), downstream for every other.
Result<AzureResourceGraphResponse> unmarshalResponse(sdk::httpclient::Response resp);

}  // namespace kv::azmon::resourcegraph
