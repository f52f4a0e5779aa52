/*
 * Builds the queries the executor tests send and reads their result columns. metricsQuery composes
 * the model as JSON and passes its text to dataQuery, which adds the fixed interval and time
 * range. Loading the program also sets the CA file for TLS clients.
 */
#include "metrics_executor_fixture.h"

#include <cstdlib>

#include "fakeazure/certs.h"

namespace kv::azmon::metrics::test {

namespace {

// Every client of the test trusts the fake's CA.
const bool kTrustFakeCA = [] {
  // Runs as a global initializer, before the tests start, and overwrites a value already in the
  // environment.
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

}  // namespace

std::string vmURI(const std::string& vm) {
  return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/" +
         vm;
}

backend::DataQuery metricsQuery(const std::string& ref_id, const std::vector<std::string>& vms,
                                const std::string& metric, const std::string& extra) {
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& vm : vms) resources.push_back({{"subscription", kSub}, {"resourceGroup", "rg-demo"}, {"resourceName", vm}});
  nlohmann::json model = {
      {"queryType", "Azure Monitor"},
      {"subscription", kSub},
      {"azureMonitor",
       {{"resources", resources},
        {"metricNamespace", "Microsoft.Compute/virtualMachines"},
        {"metricName", metric},
        {"aggregation", "Average"},
        {"timeGrain", "PT5M"}}}};
  // A key in extra replaces the whole default member, so a "resources" list is swapped and not
  // appended to.
  if (!extra.empty()) model["azureMonitor"].update(nlohmann::json::parse(extra));
  return dataQuery(ref_id, model.dump());
}

backend::DataQuery dataQuery(const std::string& ref_id, std::string json) {
  backend::DataQuery q;
  q.RefID = ref_id;
  q.QueryType = "Azure Monitor";
  q.Interval = std::chrono::minutes(5);
  // From and To are 1800 seconds apart, six five-minute intervals.
  q.TimeRange.From = backend::Time(std::chrono::seconds(1714557600));
  q.TimeRange.To = backend::Time(std::chrono::seconds(1714559400));
  q.JSON = std::move(json);
  return q;
}

std::vector<std::optional<double>> valuesOf(const data::Field& f) {
  std::vector<std::optional<double>> out;
  for (size_t i = 0; i < f.Len(); ++i) out.push_back(f.NilAt(i) ? std::nullopt : std::optional(f.Get<double>(i)));
  return out;
}

}  // namespace kv::azmon::metrics::test
