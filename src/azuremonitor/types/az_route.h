#pragma once
// The route of one Azure service: base URL, OAuth scopes, fixed headers and
// time limit.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::azmon::types {

struct AzRoute {
  std::string URL;
  std::vector<std::string> Scopes;
  std::map<std::string, std::string> Headers;
  std::chrono::nanoseconds Timeout{0};  // zero: no limit

  bool operator==(const AzRoute&) const = default;
};

using RouteMap = std::map<std::string, AzRoute>;

// Decodes one route object: members "URL", "Scopes", "Headers" and "Timeout"
// (integer nanoseconds), matched without regard to case.
Result<AzRoute> DecodeAzRoute(const nlohmann::json& obj);
// Decodes an object from route name to route object.
Result<RouteMap> DecodeRouteMap(const nlohmann::json& obj);

}  // namespace kv::azmon::types

namespace kv::azmon {
using types::AzRoute;
using types::RouteMap;
}  // namespace kv::azmon
