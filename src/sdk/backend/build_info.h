#pragma once
// Build information embedded in the executable: when it was built, the
// plugin ID and the version.
#include <cstdint>
#include <string>

#include "base/error.h"

// The JSON document the entry point embeds, from the build's definitions.
#define KV_BUILD_INFO_STRINGIFY_(x) #x
#define KV_BUILD_INFO_STRINGIFY(x) KV_BUILD_INFO_STRINGIFY_(x)
#define KV_BUILD_INFO_JSON(time_ms, plugin_id, version) \
  "{\"time\":" KV_BUILD_INFO_STRINGIFY(time_ms) ",\"pluginID\":\"" plugin_id "\",\"version\":\"" version "\"}"

namespace kv::sdk::backend {

struct BuildInfo {
  int64_t Time = 0;  // Unix milliseconds
  std::string PluginID;
  std::string Version;

  // {"time":...,"pluginID":"...","version":"..."}
  std::string JSON() const;
};

// Set once by the entry point with the embedded document.
void SetBuildInfoJSON(std::string json);
// The embedded build information; "build info was not set when this was
// compiled" when there is none, or the document's parse error.
Result<BuildInfo> GetBuildInfo();

}  // namespace kv::sdk::backend
