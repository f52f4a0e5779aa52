#pragma once
// The instance factory of the datasource: turns the host's instance
// settings into the datasource record with one ready client per service.
#include <functional>
#include <string>
#include <vector>

#include "azuremonitor/http_client.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/httpclient/provider.h"
#include "sdk/log/logger.h"

namespace kv::azmon {

using InstanceSettingsFunc =
    std::function<Result<DatasourceInfo>(const Context& ctx, const sdk::backend::DataSourceInstanceSettings& settings)>;

struct InstanceSettingsOptions {
  base::EnvLookup env;  // the token-service environment; default: the process's
  ClientAuthOptions auth;
};

// The factory for the services named in `executor_names`; the batch metrics
// service is added whenever its route exists.
InstanceSettingsFunc NewInstanceSettings(sdk::httpclient::ProviderPtr provider, std::vector<std::string> executor_names,
                                         sdk::log::Logger logger, InstanceSettingsOptions options = {});

// The same, with the names of a map of executors by service name.
template <typename ExecutorMap>
  requires requires(const ExecutorMap& m) { m.begin()->first; }
InstanceSettingsFunc NewInstanceSettings(sdk::httpclient::ProviderPtr provider, const ExecutorMap& executors,
                                         sdk::log::Logger logger, InstanceSettingsOptions options = {}) {
  std::vector<std::string> names;
  for (const auto& entry : executors) names.emplace_back(entry.first);
  return NewInstanceSettings(std::move(provider), std::move(names), std::move(logger), std::move(options));
}

}  // namespace kv::azmon
