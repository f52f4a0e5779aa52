#pragma once
// The answer of a Resource Graph query: {"data": <table>, ...} on success,
// an error whose source follows the status otherwise.
#include "azuremonitor/loganalytics/response_table.h"
#include "base/error.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::resourcegraph {

// The "data" table of a 2xx answer (a missing one has no columns or rows),
// or a decoding failure. Any other status gives
// "<status>. Azure Resource Graph error: <body>", from the plugin for the
// statuses only a faulty request causes (405, 406, 412, 413, 414, 416, 417,
// 426, 431, 501), downstream for every other.
Result<loganalytics::AzureResponseTable> unmarshalResponse(sdk::httpclient::Response resp);

}  // namespace kv::azmon::resourcegraph
