#pragma once
// Lookup of environment variables through a replaceable function, so that
// readers of the process environment can be given a fixed map in tests.
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kv::base {

// The value of a variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> LookupEnv(const std::string& name);
EnvLookup ProcessEnv();
// A fixed environment (a copy of `vars`).
EnvLookup MapEnv(std::map<std::string, std::string> vars);

}  // namespace kv::base
