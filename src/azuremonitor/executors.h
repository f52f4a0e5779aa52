#pragma once
// The service executors of one datasource instance.
#include "azuremonitor/executor.h"
#include "sdk/log/logger.h"

namespace kv::azmon {

// One executor object per service name (which is also the query type):
// "Azure Monitor", "Azure Log Analytics", "Azure Resource Graph", "Azure
// Traces" and "spanseek". Traces and trace lookups run on executors of the
// same kind but never share one object. `logger` is the datasource logger.
Executors newExecutors(const sdk::log::Logger& logger);

}  // namespace kv::azmon
