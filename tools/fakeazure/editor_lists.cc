/*
 * Answers four resource-manager list requests with stored JSON bodies. The constructor loads a
 * default body per list and then registers the routes. Their handlers look the body up at request
 * time, so a later Set shows in the next reply, and they capture this object, which must outlive
 * their use.
 */
#include "fakeazure/editor_lists.h"

#include <httplib.h>

#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

EditorLists::EditorLists(Server& server) : server_(server) {
  for (const auto& [list, fixture] : {std::pair{List::kLocations, kDefaultLocationsFixture},
                                      std::pair{List::kWorkspaces, kDefaultWorkspacesFixture},
                                      std::pair{List::kMetricNamespaces, kDefaultMetricNamespacesFixture},
                                      std::pair{List::kMetricDefinitions, kDefaultMetricDefinitionsFixture}}) {
    (void)SetFixture(list, fixture);
  }
  install();
}

void EditorLists::Set(List list, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[list] = std::move(body);
}

Status EditorLists::SetFixture(List list, const std::string& fixture) {
  auto body = Server::Fixture(fixture);
  if (!body) return Fail(body.error());
  Set(list, std::move(*body));
  return {};
}

// Returns a copy made under the lock, so a concurrent Set can't change a reply halfway. A list
// whose fixture failed to load answers as an empty one.
std::string EditorLists::get(List list) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(list);
  return it == bodies_.end() ? R"({"value":[]})" : it->second;
}

void EditorLists::install() {
  auto serve = [this](List list) {
    return [this, list](Call& c) {
      if (RefusedByAzure(c)) return;
      ReplyJSON(c.res, 200, get(list));
    };
  };
  server_.Route("GET", "/subscriptions/[^/]+/locations", serve(List::kLocations));
  server_.Route("GET", "/subscriptions/[^/]+/providers/microsoft\\.operationalinsights/workspaces",
                serve(List::kWorkspaces), true);
  // A resource URI spans several path segments, hence `.+` in place of `[^/]+`.
  server_.Route("GET", "/subscriptions/.+/providers/microsoft\\.insights/metricnamespaces",
                serve(List::kMetricNamespaces), true);
  server_.Route("GET", "/subscriptions/.+/providers/microsoft\\.insights/metricdefinitions",
                serve(List::kMetricDefinitions), true);
}

}  // namespace kv::fakeazure
