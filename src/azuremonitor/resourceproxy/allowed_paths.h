#pragma once
// The paths that the query editor may reach through the resource proxy: per
// service, a fixed set of methods and path patterns. Everything else is
// refused before anything is sent, because every forwarded request carries
// the datasource's Azure token.
#include <string_view>

namespace kv::azmon::resourceproxy {

// True when `method` and `target` (the decoded path after the service's
// prefix) are on the service's list. Refused before any pattern is tried: a
// "%" (an encoding that survived decoding), "//", a "." or ".." segment, a
// backslash and control characters, none of which a real Azure path holds
// and all of which a server may read as a different path.
bool isAllowedResourcePath(std::string_view service, std::string_view method, std::string_view target);

}  // namespace kv::azmon::resourceproxy
