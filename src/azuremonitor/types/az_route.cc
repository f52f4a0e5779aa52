/*
 * Turns JSON into routes, one object at a time or as a whole named table. Each known member is
 * optional and keeps its default when absent or null, but a value of the wrong type fails the
 * decoding. DecodeRouteMap calls DecodeAzRoute for each entry and adds the route's name to its
 * error, so a single bad route rejects the table.
 */
#include "azuremonitor/types/az_route.h"

#include <limits>

#include "base/format.h"
#include "base/json_reader.h"

namespace kv::azmon::types {
namespace {

Error routeError(const std::string& what) { return Error::New("the route member " + what); }

}  // namespace

Result<AzRoute> DecodeAzRoute(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail("the route should be an object");
  AzRoute r;
  if (const auto* v = base::FindMember(obj, "URL"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(routeError("\"URL\" should be a string"));
    r.URL = v->get<std::string>();
  }
  if (const auto* v = base::FindMember(obj, "Scopes"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(routeError("\"Scopes\" should be a list of strings"));
    for (const auto& s : *v) {
      // A null inside the list is an error too, although a null list counts as absent.
      if (!s.is_string()) return Fail(routeError("\"Scopes\" should be a list of strings"));
      r.Scopes.push_back(s.get<std::string>());
    }
  }
  if (const auto* v = base::FindMember(obj, "Headers"); v && !v->is_null()) {
    if (!v->is_object()) return Fail(routeError("\"Headers\" should be an object of strings"));
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A null header value keeps the header with empty text; the header isn't dropped.
      if (it->is_null()) {
        r.Headers[it.key()] = "";
      } else if (it->is_string()) {
        r.Headers[it.key()] = it->get<std::string>();
      } else {
        return Fail(routeError("\"Headers\" should be an object of strings"));
      }
    }
  }
  if (const auto* v = base::FindMember(obj, "Timeout"); v && !v->is_null()) {
    // The test is on the JSON number type, not on its value: 30000000000 is accepted as 30
    // seconds, but 30000000000.0 is a floating-point number and is refused.
    if (v->is_number_integer()) {
      // Unsigned values beyond the signed range do not fit a duration.
      if (v->is_number_unsigned() &&
          v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(routeError("\"Timeout\" is out of range"));
      }
      // Negative integers are accepted and stored unchanged; only the upper range is checked
      // above.
      r.Timeout = std::chrono::nanoseconds(v->get<int64_t>());
    } else {
      return Fail(routeError("\"Timeout\" should be an integer number of nanoseconds"));
    }
  }
  return r;
}

Result<RouteMap> DecodeRouteMap(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail("the routes should be an object");
  RouteMap routes;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // A null route still gets an entry, so a lookup by name finds a route with an empty URL, no
    // scopes and no time limit.
    if (it->is_null()) {
      routes[it.key()] = AzRoute{};
      continue;
    }
    auto r = DecodeAzRoute(*it);
    if (!r) return Fail(Error::Wrap("route " + base::Quote(it.key()), r.error()));
    routes[it.key()] = std::move(*r);
  }
  return routes;
}

}  // namespace kv::azmon::types
