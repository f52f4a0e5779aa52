#pragma once
// The datasource's "Save & test": one small real request to each of the
// resource manager, Log Analytics and Resource Graph with the instance's
// authenticated clients, reported as one status, a message and details.
#include <string>

#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon {

// Marks the failed sends of the checks ("health check failed: <send error>"),
// so that a check can tell a service it could not reach from one that
// answered with an error.
const Error& ErrHealthCheckFailed();

struct HealthOutcome {
  std::string Message;
  sdk::backend::HealthStatus Status = sdk::backend::HealthStatus::kUnknown;
};

// Lists the subscriptions. `subscription` receives the datasource's
// subscription or, when it has none, the first one listed.
HealthOutcome checkAzureMonitorMetricsHealth(const Context& ctx, const DatasourceInfo& dsInfo,
                                             std::string* subscription);
// Runs a one-row query in the first workspace of `subscription`.
HealthOutcome checkAzureLogAnalyticsHealth(const Context& ctx, const DatasourceInfo& dsInfo,
                                           const std::string& subscription);
// Runs a one-row Resource Graph query over `subscription`.
HealthOutcome checkAzureResourceGraphHealth(const Context& ctx, const DatasourceInfo& dsInfo,
                                            const std::string& subscription);

// The three checks in order, on `dsInfo` as the call's copy of the record.
sdk::backend::CheckHealthResult CheckHealth(const Context& ctx, const DatasourceInfo& dsInfo);

// The "customerId" of the first workspace listed, whatever the status of
// the answer: an error answer has no "value" and lists none ("no default
// workspace found").
Result<std::string> firstWorkspaceID(const sdk::httpclient::Response& resp);

// {"verboseMessage": "<text>" } with the text as a JSON string literal.
std::string healthDetails(const std::string& text);

}  // namespace kv::azmon
