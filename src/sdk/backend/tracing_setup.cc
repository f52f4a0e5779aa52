/*
 * Turns the OTLP environment variables into tracer options, installs the global tracer from them
 * and shuts it down again. The address is the switch: when it is empty, only the propagation is
 * filled in, yet SetupTracer still initialises the global tracer with those options.
 * ShutdownTracer acts on whichever provider is global at that moment, so it belongs after setup.
 */
#include "sdk/backend/tracing_setup.h"

#include <charconv>

#include "sdk/backend/build_info.h"

namespace kv::sdk::backend {

namespace {

// An unset variable and one set to an empty string look the same to callers.
std::string get(const base::EnvLookup& env, const char* name) { return env(name).value_or(""); }

// The number must fill the whole string: "0.5" parses, while "", "0.5x" and " 0.5" give nullopt,
// as from_chars skips no leading blanks.
std::optional<double> parseFloat(const std::string& s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

tracing::Opts TracingOptsFromEnv(const base::EnvLookup& env, const std::string& plugin_id,
                                 const tracing::Attributes& custom_attributes, const log::Logger& logger) {
  tracing::Opts opts;
  opts.address = get(env, "KV_INSTANCE_OTLP_ADDRESS");
  // Returns before the sampler parameter is parsed, so a host without tracing gets no warning
  // about it.
  if (opts.address.empty()) {
    opts.propagation = "w3c";
    return opts;
  }
  opts.propagation = get(env, "KV_INSTANCE_OTLP_PROPAGATION");
  opts.sampler_type = get(env, "KV_INSTANCE_OTLP_SAMPLER_TYPE");
  // An unset parameter fails to parse too, so it also logs the warning and yields 1.0.
  if (auto p = parseFloat(get(env, "KV_INSTANCE_OTLP_SAMPLER_PARAM"))) {
    opts.sampler_param = *p;
  } else {
    logger.Warn("Could not parse sampler param to float, defaulting to 1.0");
    opts.sampler_param = 1.0;
  }
  const auto info = GetBuildInfo();
  if (opts.sampler_type == "remote") {
    opts.sampler_remote_url = get(env, "KV_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
    opts.sampler_remote_service_name = info && !info->PluginID.empty() ? info->PluginID : "korvane-plugin";
  }
  std::string version = info ? info->Version : std::string();
  // The environment is asked only when there is no build info or its version is empty.
  if (version.empty()) version = get(env, "KV_PLUGIN_VERSION");
  opts.resource = {{"service.name", plugin_id}, {"service.version", version}};
  for (const auto& a : custom_attributes) tracing::UpsertAttribute(opts.resource, a);
  return opts;
}

kv::Status SetupTracer(const base::EnvLookup& env, const std::string& plugin_id,
                       const tracing::Attributes& custom_attributes, const log::Logger& logger) {
  const tracing::Opts opts = TracingOptsFromEnv(env, plugin_id, custom_attributes, logger);
  if (auto st = tracing::InitGlobalTracer(opts, logger); !st) return Fail(Error::Wrap("setup tracer", st.error()));
  if (!opts.address.empty()) {
    logger.Info("Tracing enabled");
    logger.Debug("Tracing configuration",
                 {"propagation", opts.propagation, "samplerType", opts.sampler_type, "samplerParam", opts.sampler_param,
                  "samplerRemoteURL", opts.sampler_remote_url, "samplerRemoteServiceName",
                  opts.sampler_remote_service_name});
  }
  return {};
}

void ShutdownTracer(const log::Logger& logger) {
  logger.Debug("Closing tracing");
  if (auto st = tracing::GetTracerProvider()->Shutdown(std::chrono::seconds(5)); !st) {
    logger.Error("error while shutting down tracer", {"error", st.error()});
  }
}

}  // namespace kv::sdk::backend
