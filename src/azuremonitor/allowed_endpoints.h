#pragma once
// The endpoint allow-list of an authenticated route: bearer tokens go only to
// the route's host and its sub-domains.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::azmon {

// The route URL itself and "<scheme>://*.<host name>", with the route's port
// when it names one.
// Error "invalid Azure route URL %q" when it lacks a scheme or a host name.
Result<std::vector<std::string>> azureAllowedEndpoints(std::string_view route_url);

}  // namespace kv::azmon
