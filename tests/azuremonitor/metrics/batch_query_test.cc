// Which queries the batch API serves, how their built requests group and
// cut into batches, and the batch request itself.
#include "azuremonitor/metrics/batch_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "azuremonitor/metrics/batch_request.h"
#include "base/format.h"
#include "base/url.h"
#include "base/url_values.h"
#include "metrics_executor_fixture.h"
#include "tests/support/log_capture.h"

namespace kv::azmon::metrics {
namespace {

using nlohmann::json;
namespace backend = sdk::backend;

constexpr char kVMs[] = "Microsoft.Compute/virtualMachines";

// Leaves out the keys it gets no value for, so that the query's own subscription or region, or the
// default behind it, applies to the resource.
json vm(const std::string& name, const std::string& sub = "", const std::string& region = "") {
  json r = {{"resourceGroup", "rg"}, {"resourceName", name}};
  if (!sub.empty()) r["subscription"] = sub;
  if (!region.empty()) r["region"] = region;
  return r;
}

// `resources` is a list even with one element (a braced json of one value is that value).
json doc(const std::vector<json>& resources, const std::string& sub = "sub-1", const std::string& region = "westeurope") {
  json q = {{"queryType", "Azure Monitor"},
            {"azureMonitor",
             {{"metricNamespace", kVMs},
              {"metricName", "Percentage CPU"},
              {"aggregation", "Average"},
              {"timeGrain", "PT5M"},
              {"resources", resources}}}};
  if (!sub.empty()) q["subscription"] = sub;
  if (!region.empty()) q["azureMonitor"]["region"] = region;
  return q;
}

backend::DataQuery dataQuery(const std::string& ref_id, const json& d) { return test::dataQuery(ref_id, d.dump()); }

dataquery::AzureMonitorQuery model(const json& d) {
  auto m = dataquery::DecodeAzureMonitorQuery(d.dump());
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataquery::AzureMonitorQuery{};
}

// The queries here never name "sub-default", so finding it in a result shows that the datasource's
// default was used.
DatasourceInfo datasource() {
  DatasourceInfo ds;
  ds.Settings.SubscriptionId = "sub-default";
  return ds;
}

// Flattens the results into one list in the order of the queries; one query may give several
// entries, split by subscription and region. A build failure fails the test and skips that query.
// The entries are shared pointers because one built query can belong to several batches.
std::vector<BuiltQueryPtr> built(const std::vector<backend::DataQuery>& queries) {
  std::vector<BuiltQueryPtr> out;
  auto sink = std::make_shared<kv::test::LogCapture>();
  for (const auto& q : queries) {
    auto b = buildQueriesForBatch(q, model(json::parse(q.JSON)), datasource(), sdk::log::Logger(sink));
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) continue;
    for (auto& one : *b) out.push_back(std::make_shared<const types::AzureMonitorQuery>(std::move(one)));
  }
  return out;
}

// Tells a missing parameter from an empty one: a built query without a region must not carry the
// parameter at all.
std::string param(const types::AzureMonitorQuery& q, const std::string& name) {
  return q.Params.Has(name) ? std::string(q.Params.Get(name)) : "(absent)";
}

TEST(IsBatchableModel, NamespacesAndResources) {
  struct Case {
    std::string name;
    json d;
    bool want;
  };
  json custom = doc({vm("a")});
  custom["azureMonitor"]["customNamespace"] = "my/namespace";
  json empty_custom = doc({vm("a")});
  empty_custom["azureMonitor"]["customNamespace"] = "";
  json guest = doc({vm("a")});
  // Neither the leading blank nor the capitals may let a guest-OS namespace pass as a resource
  // type.
  guest["azureMonitor"]["metricNamespace"] = " Azure.VM.Windows.GuestMetrics";
  json classic = doc({vm("a")});
  classic["azureMonitor"]["metricNamespace"] = "Windows Azure Diagnostics";
  json wad = doc({vm("a")});
  wad["azureMonitor"]["metricNamespace"] = "WADMetrics";
  json no_ns = doc({vm("a")});
  no_ns["azureMonitor"].erase("metricNamespace");
  // Custom, guest-OS and diagnostics namespaces stay off the batch route, as does a query that
  // lists no resources. A missing namespace is no obstacle at this stage.
  const std::vector<Case> cases = {
      {"one VM", doc({vm("a")}), true},
      {"no resources", doc({}), false},
      {"no azureMonitor", json{{"subscription", "s"}}, false},
      {"custom namespace", custom, false},
      {"empty custom namespace", empty_custom, true},
      {"guest OS namespace in other letter case", guest, false},
      {"classic diagnostics", classic, false},
      {"wad prefix", wad, false},
      {"no namespace", no_ns, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isBatchableModel(model(c.d)), c.want) << c.name;
}

// A batch request carries one subscription in its path and one region in its host, so a query has
// to be split along both before it can be grouped.
TEST(BuildQueriesForBatch, OneBuiltQueryPerSubscriptionAndRegion) {
  struct Want {
    std::string subscription, region;
    std::vector<std::string> names;
  };
  struct Case {
    std::string name;
    json d;
    std::vector<Want> wants;
  };
  // The region comes from the resource, then from the query, and is left out if neither has one.
  // In the second case a and c join under northeurope while b takes westeurope. Entries keep the
  // order in which their first resource appears: in the last case sub-2 comes before sub-1.
  const std::vector<Case> cases = {
      {"one subscription and region", doc({vm("a"), vm("b")}), {{"sub-1", "westeurope", {"a", "b"}}}},
      {"two regions; a resource without one takes the query's",
       doc({vm("a", "", "northeurope"), vm("b"), vm("c", "", "northeurope")}),
       {{"sub-1", "northeurope", {"a", "c"}}, {"sub-1", "westeurope", {"b"}}}},
      {"no region anywhere", doc({vm("a"), vm("b")}, "sub-1", ""), {{"sub-1", "(absent)", {"a", "b"}}}},
      {"one resource gives its region", doc({vm("a", "", "eastus")}, "sub-1", ""), {{"sub-1", "eastus", {"a"}}}},
      {"no subscription: the datasource default", doc({vm("a"), vm("b")}, ""),
       {{"sub-default", "westeurope", {"a", "b"}}}},
      {"resources of two subscriptions", doc({vm("a", "sub-2"), vm("b")}),
       {{"sub-2", "westeurope", {"a"}}, {"sub-1", "westeurope", {"b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = built({dataQuery("A", c.d)});
    ASSERT_EQ(got.size(), c.wants.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->Subscription, c.wants[i].subscription);
      EXPECT_EQ(param(*got[i], "region"), c.wants[i].region);
      std::vector<std::string> names;
      for (const auto& [id, r] : got[i]->Resources) {
        // The closing slash makes the whole segment count: without it sub-1 would also match an ID
        // under sub-10.
        EXPECT_TRUE(id.starts_with("/subscriptions/" + c.wants[i].subscription + "/")) << id;
        names.push_back(r.ResourceName.value_or(""));
      }
      EXPECT_EQ(names, c.wants[i].names);
    }
  }
}

TEST(BuildQueriesForBatch, FailuresStayWithTheQuery) {
  json sw = doc({vm("a")});
  sw["azureMonitor"]["dimensionFilters"] = json::array({{{"dimension", "LUN"}, {"operator", "sw"}, {"filters", {"1", "2"}}}});
  auto sink = std::make_shared<kv::test::LogCapture>();
  // Called directly and not through built(), which would report the expected error as a failed
  // test.
  auto got = buildQueriesForBatch(dataQuery("A", sw), model(sw), datasource(), sdk::log::Logger(sink));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the Azure Monitor API supports only one 'starts with' filter value per dimension, but dimension \"LUN\" has 2");
}

// The group's key holds what Azure is asked for, not how a query shows it, so the different
// aliases of A and B do not split the group.
TEST(GroupQueriesForBatch, EqualParametersShareAGroupWhateverTheFilterOrder) {
  auto with_filters = [](const std::string& ref, const json& filters, const std::string& alias) {
    json d = doc({vm(ref + "-1"), vm(ref + "-2")});
    d["azureMonitor"]["dimensionFilters"] = filters;
    d["azureMonitor"]["alias"] = alias;
    return dataQuery(ref, d);
  };
  // f1 and f2 state the same two filters, with the dimensions and the values of LUN in opposite
  // order.
  const json f1 = json::array({{{"dimension", "LUN"}, {"operator", "eq"}, {"filters", {"1", "0"}}},
                               {{"dimension", "Disk"}, {"operator", "ne"}, {"filters", {"x"}}}});
  const json f2 = json::array({{{"dimension", "Disk"}, {"operator", "ne"}, {"filters", {"x"}}},
                               {{"dimension", "LUN"}, {"operator", "eq"}, {"filters", {"0", "1"}}}});
  json other_metric = doc({vm("c")});
  other_metric["azureMonitor"]["metricName"] = "Network In";
  auto groups = groupQueriesForBatch(built({with_filters("A", f1, "{{resourcename}}"),
                                            with_filters("B", f2, "other {{metric}}"),
                                            dataQuery("C", other_metric)}));
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].Queries.size(), 2u);
  EXPECT_EQ(groups[0].Queries[0]->RefID, "A");
  EXPECT_EQ(groups[0].Queries[1]->RefID, "B");
  // Dimensions are sorted, then the values inside each: Disk before LUN, 0 before 1. Values of one
  // dimension are joined by "or", dimensions by "and". So f1 and f2 end in the same text.
  EXPECT_EQ(groups[0].Key.DimFilter, "Disk ne 'x' and LUN eq '0' or LUN eq '1'");
  EXPECT_EQ(groups[0].Key.From, "2024-05-01T10:00:00Z");
  EXPECT_EQ(groups[0].Key.To, "2024-05-01T10:30:00Z");
  EXPECT_EQ(groups[0].Key.Interval, "PT5M");
  EXPECT_EQ(groups[0].Key.Aggregation, "Average");
  EXPECT_EQ(groups[1].Key.MetricNames, "Network In");

  // A dimension without values splits by every value.
  types::AzureMonitorQuery q;
  q.Dimensions = {{.Dimension = "LUN"}, {.Dimension = ""}};
  EXPECT_EQ(dimensionFilterKey(q), "LUN eq '*'");
  EXPECT_EQ(dimensionFilterKey(types::AzureMonitorQuery{}), "");
}

TEST(CreateBatches, FiftySortedIDsPerBatch) {
  std::vector<json> resources;
  // 37 and 120 share no factor, so the loop yields 120 different names from vm-1000 to vm-1119 out
  // of order: 1000, 1037, 1074, 1111, 1028. With four digits throughout, text order equals number
  // order.
  for (int i = 0; i < 120; ++i) resources.push_back(vm("vm-" + std::to_string(1000 + (i * 37) % 120)));
  json few = doc({vm("vm-1000"), vm("vm-1119")});
  few["azureMonitor"]["alias"] = "second";
  // B has the same parameters as A, and its two VMs are already in A's list, so it joins A's group
  // without adding an ID: 120 stay 120.
  auto batches = createBatches(groupQueriesForBatch(built({dataQuery("A", doc(resources)), dataQuery("B", few)})),
                               "https://metrics.example");
  ASSERT_EQ(batches.size(), 3u);
  const std::vector<size_t> sizes = {50, 50, 20};
  std::vector<std::string> all;
  for (size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].ResourceIDs.size(), sizes[i]);
    EXPECT_TRUE(std::is_sorted(batches[i].ResourceIDs.begin(), batches[i].ResourceIDs.end()));
    EXPECT_EQ(batches[i].DataPlaneURL, "https://metrics.example");
    all.insert(all.end(), batches[i].ResourceIDs.begin(), batches[i].ResourceIDs.end());
  }
  // The order must hold across the batches too, so the group's IDs are cut from one sorted list
  // and not sorted piece by piece.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 120u);
  EXPECT_EQ(all.front(), "/subscriptions/sub-1/resourcegroups/rg/providers/microsoft.compute/virtualmachines/vm-1000");
  // B's two resources sit in the first and the last batch only.
  auto refs = [](const Batch& b) {
    std::vector<std::string> out;
    for (const auto& q : b.Queries) out.push_back(q->RefID);
    return out;
  };
  // The first batch covers vm-1000 to vm-1049 and the last vm-1100 to vm-1119, where B's two VMs
  // lie. The middle batch must list A alone, as it holds nothing that B asked for.
  EXPECT_EQ(refs(batches[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(refs(batches[1]), (std::vector<std::string>{"A"}));
  EXPECT_EQ(refs(batches[2]), (std::vector<std::string>{"A", "B"}));
}

TEST(BatchRequest, RegionalURLAndBody) {
  Batch b;
  // The key needs escaping and folding: a blank in the subscription, capitals in the region,
  // quotes in the filter. It sets no interval, and the query string below has none either.
  b.Key = {.Subscription = "sub 1",
           .Region = "WestEurope",
           .Namespace = kVMs,
           .MetricNames = "Percentage CPU",
           .From = "2024-05-01T10:00:00Z",
           .To = "2024-05-01T10:30:00Z",
           .Aggregation = "Average",
           .DimFilter = "LUN eq '0'"};
  b.ResourceIDs = {"/subscriptions/sub-1/x/a", "/subscriptions/sub-1/x/b"};
  // The port must survive into the regional host, while the path /base gives way to the batch
  // path.
  b.DataPlaneURL = "https://metrics.monitor.azure.com:8443/base";
  auto req = buildBatchRequest(b);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req->body, R"({"resourceids":["/subscriptions/sub-1/x/a","/subscriptions/sub-1/x/b"]})");
  EXPECT_EQ(req->max_response_bytes, 32 << 20);
  auto u = base::ParseURL(req->url);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "westeurope.metrics.monitor.azure.com:8443");
  EXPECT_EQ(u->path, "/subscriptions/sub%201/metrics:getBatch");
  // Parameters are sorted by name. A blank becomes + here but %20 in the path above, as the two
  // parts of a URL are escaped differently.
  EXPECT_EQ(u->raw_query,
            "aggregation=Average&api-version=2023-10-01&endtime=2024-05-01T10%3A30%3A00Z&filter=LUN+eq+%270%27&"
            "metricnames=Percentage+CPU&metricnamespace=Microsoft.Compute%2FvirtualMachines&"
            "starttime=2024-05-01T10%3A00%3A00Z");

  struct Case {
    std::string region, url, want_host, want_error;
  };
  // The region becomes the first label of the host name, so a dot, slash or blank in it would
  // change the address or break it; such a region is refused, not escaped. Without a region the
  // label is "global".
  const std::vector<Case> cases = {
      {"", "https://metrics.monitor.azure.com", "global.metrics.monitor.azure.com", ""},
      {"eastus2", "https://metrics.monitor.azure.com", "eastus2.metrics.monitor.azure.com", ""},
      {"west europe", "https://metrics.monitor.azure.com", "",
       "invalid batch region \"west europe\": must contain only ASCII letters and digits"},
      {"evil.com/x", "https://metrics.monitor.azure.com", "",
       "invalid batch region \"evil.com/x\": must contain only ASCII letters and digits"},
      {"eastus", "not a url", "", "invalid metrics data-plane URL \"not a url\""},
  };
  for (const auto& c : cases) {
    Batch one = b;
    one.Key.Region = c.region;
    one.DataPlaneURL = c.url;
    auto got = buildBatchRequest(one);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.region;
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(base::ParseURL(got->url)->host, c.want_host);
  }
}

TEST(BatchRequest, SubscriptionStaysOneSegment) {
  // The subscription comes from the query's resources: a "." or ".." would
  // climb out of /subscriptions/ once a server cleans the path.
  struct Case {
    std::string subscription, want_path;
  };
  // Escaping the slashes is enough for "../../x": it becomes the single segment ..%2F..%2Fx, which
  // is no dot segment, so its dots stay. A subscription of "." or ".." has no slash to escape, so
  // the dots themselves are written as %2E.
  const std::vector<Case> cases = {
      {"..", "/subscriptions/%2E%2E/metrics:getBatch"},
      {".", "/subscriptions/%2E/metrics:getBatch"},
      {"../../x", "/subscriptions/..%2F..%2Fx/metrics:getBatch"},
      {"sub-1", "/subscriptions/sub-1/metrics:getBatch"},
  };
  for (const auto& c : cases) {
    Batch b;
    b.Key = {.Subscription = c.subscription, .Region = "westeurope", .Namespace = kVMs, .MetricNames = "m"};
    b.ResourceIDs = {"/subscriptions/sub-1/x/a"};
    b.DataPlaneURL = "https://metrics.monitor.azure.com";
    auto req = buildBatchRequest(b);
    ASSERT_TRUE(req) << req.error().Message();
    auto u = base::ParseURL(req->url);
    ASSERT_TRUE(u);
    // The parsed path is still in its escaped form, so the check sees %2E and %2F as they go out.
    EXPECT_EQ(u->path, c.want_path) << c.subscription;
  }
}

}  // namespace
}  // namespace kv::azmon::metrics
