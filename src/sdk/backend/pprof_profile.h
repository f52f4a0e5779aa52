#pragma once
// The pprof wire form of a CPU profile: a gzip-compressed
// perftools.profiles.Profile protobuf message, symbolized in place (every
// location names its function), with the executable mappings of the process.
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/backend/cpu_profiler.h"
#include "sdk/backend/symbolizer.h"

namespace kv::sdk::backend {

// The uncompressed Profile message.
std::string EncodeProfileMessage(const CpuProfile& profile, Symbolizer& symbolizer,
                                 const std::vector<Mapping>& mappings);

// The message compressed with gzip, as "/debug/pprof/profile" answers it.
Result<std::string> EncodeCPUProfile(const CpuProfile& profile);

// Gzip member of `data`.
Result<std::string> Gzip(std::string_view data);

}  // namespace kv::sdk::backend
