#pragma once
// The HTTP side of the editor's resource calls: one path prefix per Azure
// service, the allow-list check, and the rewrite of the request onto the
// service before its executor forwards it.
//
//   /azuremonitor/...   -> "Azure Monitor"
//   /loganalytics/...   -> "Azure Log Analytics"
//   /resourcegraph/...  -> "Azure Resource Graph"
#include <memory>
#include <string>
#include <string_view>

#include "azuremonitor/executor.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/error.h"
#include "sdk/httpadapter/http_handler.h"
#include "sdk/log/logger.h"

namespace kv::azmon::resourceproxy {

// The path below the service prefix: "/azuremonitor/subscriptions" gives
// "/subscriptions", "/azuremonitor/" gives "/". A path of fewer than three
// "/"-separated pieces has no service and fails.
Result<std::string> getTarget(std::string_view path);

// The path router of one datasource instance. `info` and `executors` are
// the instance's own and outlive no call that uses them.
sdk::httpadapter::HandlerPtr NewResourceRouter(std::shared_ptr<const DatasourceInfo> info, Executors executors,
                                               sdk::log::Logger logger);

}  // namespace kv::azmon::resourceproxy
