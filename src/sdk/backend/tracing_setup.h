#pragma once
// Trace export as the host configures it through the environment
// ("KV_INSTANCE_OTLP_*").
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "sdk/log/logger.h"
#include "sdk/tracing/setup.h"

namespace kv::sdk::backend {

// The tracer settings of the environment. Without "KV_INSTANCE_OTLP_ADDRESS"
// the address stays empty (nothing is exported).
tracing::Opts TracingOptsFromEnv(const base::EnvLookup& env, const std::string& plugin_id,
                                 const tracing::Attributes& custom_attributes, const log::Logger& logger);

// Installs the process-wide tracer and propagator for the environment;
// fails with "setup tracer: %w".
kv::Status SetupTracer(const base::EnvLookup& env, const std::string& plugin_id,
                       const tracing::Attributes& custom_attributes, const log::Logger& logger = log::Default());

// Flushes and stops the process-wide tracer within 5 seconds, logging
// "Closing tracing" and any failure.
void ShutdownTracer(const log::Logger& logger = log::Default());

}  // namespace kv::sdk::backend
