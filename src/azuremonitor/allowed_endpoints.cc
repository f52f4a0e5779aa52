#include "azuremonitor/allowed_endpoints.h"

#include "base/format.h"
#include "base/url.h"

namespace kv::azmon {

Result<std::vector<std::string>> azureAllowedEndpoints(std::string_view route_url) {
  auto u = base::ParseURL(route_url);
  if (!u || u->scheme.empty() || u->Hostname().empty()) {
    return Fail("invalid Azure route URL " + base::Quote(route_url));
  }
  // Sub-domains are served on the route's own port: the regional metrics
  // hosts of a data plane at "https://metrics.example:8443" listen on 8443.
  const std::string port = u->Port();
  return std::vector<std::string>{std::string(route_url),
                                  u->scheme + "://*." + u->Hostname() + (port.empty() ? "" : ":" + port)};
}

}  // namespace kv::azmon
