#pragma once
// Completes in-memory workload-identity settings from the token-service
// environment of the process.
#include "azure/settings/azure_settings.h"
#include "base/env.h"

namespace kv::azmon {

// Only when workload identity reads its assertions in memory: each empty
// assertion field takes the trimmed value of its token-service variable.
// Values already set by the host configuration are kept.
void applyAssertionService(azure::settings::AzureSettings& settings, const base::EnvLookup& env);

}  // namespace kv::azmon
