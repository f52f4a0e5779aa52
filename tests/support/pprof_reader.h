#pragma once
// Reads a gzip-compressed pprof profile with the public message definitions,
// independently of the plugin's own encoder.
#include <set>
#include <string>

#include "base/error.h"
#include "perftools/profiles/profile.pb.h"

namespace kv::test {

Result<perftools::profiles::Profile> ReadPprof(const std::string& gzipped);

// The names of the functions that samples hit, at any depth; with
// `mapping_file` set, only those in a mapping whose file name ends with it.
std::set<std::string> SampledFunctions(const perftools::profiles::Profile& p, const std::string& mapping_file = "");

}  // namespace kv::test
