// The editor's resource paths: splitting off the service and the allow-list
// never fail on any path, and a path the list allows holds none of what a
// server may read as another path.
#include <string>
#include <string_view>

#include "azuremonitor/resourceproxy/allowed_paths.h"
#include "azuremonitor/resourceproxy/resource_handler.h"
#include "fuzz_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  // Input: "<method> <path>", or a path alone (GET).
  const size_t blank = in.find(' ');
  const std::string_view method = blank == std::string_view::npos ? "GET" : in.substr(0, blank);
  const std::string_view path = blank == std::string_view::npos ? in : in.substr(blank + 1);
  auto target = azmon::resourceproxy::getTarget(path);
  if (!target) return 0;
  for (const char* service : {"azuremonitor", "loganalytics", "resourcegraph"}) {
    if (!azmon::resourceproxy::isAllowedResourcePath(service, method, *target)) continue;
    const std::string& t = *target;
    fuzz::Check(t.find("//") == std::string::npos && t.find('%') == std::string::npos &&
                    t.find('\\') == std::string::npos && t.find("/../") == std::string::npos &&
                    t.find("/./") == std::string::npos && !t.ends_with("/..") && !t.ends_with("/."),
                "the allow-list let a path through that a server may read as another", t);
  }
  return 0;
}
