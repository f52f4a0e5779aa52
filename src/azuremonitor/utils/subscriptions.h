#pragma once
// The default subscription of a datasource: its setting, or the first
// subscription that its credentials can see.
#include <string>
#include <vector>

#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::azmon::utils {

inline constexpr char kSubscriptionsApiVersion[] = "2020-01-01";

// The subscription IDs listed by an answer of the subscriptions API
// ({"value":[{"subscriptionId":"..."}]}), in order. An answer without a
// "value" list gives an empty list.
Result<std::vector<std::string>> ParseSubscriptions(const sdk::httpclient::Response& resp,
                                                    const sdk::log::Logger& logger);

Result<std::string> GetFirstSubscriptionOrDefault(const Context& ctx, const DatasourceInfo& dsInfo,
                                                  const sdk::log::Logger& logger);

}  // namespace kv::azmon::utils
