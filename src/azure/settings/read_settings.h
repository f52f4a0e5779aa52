#pragma once
// Reading the Azure settings: from the host configuration of the call when it
// holds any of the Azure keys, otherwise from the process environment. Nothing
// is cached, so a change of host configuration applies to the next call.
#include <utility>

#include "azure/settings/azure_settings.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sdk/log/logger.h"

namespace kv::azure::settings {

// The settings of the call's host configuration when it holds Azure
// settings, else those of the environment (or the environment's error).
Result<AzureSettings> ReadSettings(const Context& ctx);
Result<AzureSettings> ReadSettings(const Context& ctx, const base::EnvLookup& env,
                                   const sdk::log::Logger& logger);

// The settings of the call's host configuration and whether it held any.
// Never fails: bad custom clouds are logged and left out.
std::pair<AzureSettings, bool> ReadFromContext(const Context& ctx);
std::pair<AzureSettings, bool> ReadFromContext(const Context& ctx, const sdk::log::Logger& logger);

// The settings of the environment.
Result<AzureSettings> ReadFromEnv();
Result<AzureSettings> ReadFromEnv(const base::EnvLookup& env);

}  // namespace kv::azure::settings
