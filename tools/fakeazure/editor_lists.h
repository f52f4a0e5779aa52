#pragma once
// The lists the query editor asks the resource manager for, answered from
// fixtures shaped like Azure's own answers:
//
//   GET /subscriptions/{id}/locations
//   GET /subscriptions/{id}/providers/Microsoft.OperationalInsights/workspaces
//   GET {resource URI}/providers/microsoft.insights/metricNamespaces
//   GET {resource URI}/providers/microsoft.insights/metricDefinitions
//
// Requests without a bearer token or an api-version are refused the way
// Azure refuses them.
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kv::fakeazure {

class Server;

inline constexpr char kDefaultLocationsFixture[] = "arm/locations.json";
inline constexpr char kDefaultWorkspacesFixture[] = "arm/workspaces.json";
inline constexpr char kDefaultMetricNamespacesFixture[] = "arm/metric_namespaces_vm.json";
inline constexpr char kDefaultMetricDefinitionsFixture[] = "arm/metric_definitions_vm.json";

class EditorLists {
 public:
  enum class List { kLocations, kWorkspaces, kMetricNamespaces, kMetricDefinitions };

  explicit EditorLists(Server& server);

  // The answer (a JSON document) of one list, for every subscription or
  // resource.
  void Set(List list, std::string body);
  Status SetFixture(List list, const std::string& fixture);

 private:
  void install();
  std::string get(List list);

  Server& server_;
  std::mutex mu_;
  std::map<List, std::string> bodies_;
};

}  // namespace kv::fakeazure
