/*
 * Offers two sources of variables behind one function type: the process environment, read anew at
 * each call, and a fixed map.
 */
#include "base/env.h"

#include <cstdlib>
#include <memory>

namespace kv::base {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

EnvLookup ProcessEnv() { return &LookupEnv; }

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // Held by shared_ptr, so copies of the returned function share one map.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](const std::string& name) -> std::optional<std::string> {
    if (auto it = shared->find(name); it != shared->end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace kv::base
