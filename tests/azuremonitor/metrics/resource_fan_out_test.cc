// Which multi-resource queries are split per resource, and what the split
// copies carry.
#include "azuremonitor/metrics/resource_fan_out.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kv::azmon::metrics {
namespace {

using nlohmann::json;

// The namespace for which several resources can stay in one query, as long as subscription and
// region agree.
constexpr char kVMs[] = "Microsoft.Compute/virtualMachines";

// An empty argument leaves the member out altogether, so the decoded resource has no value of its
// own instead of an empty one.
json resource(const std::string& name, const std::string& sub = "", const std::string& region = "") {
  json r = {{"resourceGroup", "rg"}, {"resourceName", name}};
  if (!sub.empty()) r["subscription"] = sub;
  if (!region.empty()) r["region"] = region;
  return r;
}

// A document that does not decode marks the test as failed but still yields an empty model, so the
// caller can go on without reading a missing value.
dataquery::AzureMonitorQuery model(const json& doc) {
  auto m = dataquery::DecodeAzureMonitorQuery(doc.dump());
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataquery::AzureMonitorQuery{};
}

// `resources` is a list even with one element (a braced json of one value is that value).
json query(const std::string& ns, const std::vector<json>& resources, const std::string& sub = "sub-1",
           const std::string& region = "westeurope") {
  // The namespace is written even when empty, so the "no namespace" case is an empty string and
  // not an absent member.
  json q = {{"queryType", "Azure Monitor"},
            {"azureMonitor", {{"metricNamespace", ns}, {"metricName", "Percentage CPU"}, {"resources", resources}}}};
  // The subscription belongs at the top of the document and the region inside azureMonitor; a
  // resource may override either one.
  if (!sub.empty()) q["subscription"] = sub;
  if (!region.empty()) q["azureMonitor"]["region"] = region;
  return q;
}

// A query is split when it has more than one resource and either its namespace is not the virtual
// machine one or a resource names a subscription or region other than the query's. Letter case and
// the blank after the namespace do not count as differences.
TEST(NeedsResourceFanOut, NamespaceSubscriptionAndRegion) {
  struct Case {
    std::string name;
    json doc;
    bool want;
  };
  // Resources are compared with the query, not with each other: two that both say "sub-1" still
  // need a split when the query has no subscription, and so does a resource region when the query
  // has none.
  const std::vector<Case> cases = {
      {"two VMs of the query's subscription and region", query(kVMs, {resource("a"), resource("b")}), false},
      {"one resource", query("Microsoft.Storage/storageAccounts", {resource("a")}), false},
      {"no azureMonitor", json{{"subscription", "sub-1"}}, false},
      {"two storage accounts", query("Microsoft.Storage/storageAccounts", {resource("a"), resource("b")}), true},
      {"namespace in capitals with a trailing blank",
       query("MICROSOFT.COMPUTE/VIRTUALMACHINES ", {resource("a"), resource("b")}), false},
      {"no namespace", query("", {resource("a"), resource("b")}), true},
      {"other subscription in another letter case only",
       query(kVMs, {resource("a", "SUB-1"), resource("b", "sub-1")}), false},
      {"really another subscription", query(kVMs, {resource("a", "sub-1"), resource("b", "sub-2")}), true},
      {"no top-level subscription, resources give theirs",
       query(kVMs, {resource("a", "sub-1"), resource("b", "sub-1")}, ""), true},
      {"region in another letter case", query(kVMs, {resource("a", "", "WestEurope"), resource("b")}), false},
      {"another region", query(kVMs, {resource("a", "", "westeurope"), resource("b", "", "northeurope")}), true},
      {"resource region without a query region", query(kVMs, {resource("a", "", "westeurope"), resource("b")},
                                                         "sub-1", ""),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needsResourceFanOut(model(c.doc)), c.want) << c.name;
  }
}

// Resource a overrides subscription and region, b gives neither and c gives only a region. So b
// must come out as sub-1 and westeurope, and c as sub-1 and eastus, with nothing carried over from
// the copy made for a.
TEST(FanOutByResource, CopiesCarryOnlyWhatTheirResourceGave) {
  json doc = query("Microsoft.Storage/storageAccounts",
                   {resource("a", "sub-2", "northeurope"), resource("b"), resource("c", "", "eastus")});
  doc["azureMonitor"]["alias"] = "{{ resourcename }} <&>";
  // A member outside azureMonitor, there to show that a copy keeps the parts of the document that
  // the split does not touch.
  doc["extra"] = {{"kept", true}};
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.QueryType = "Azure Monitor";
  q.Interval = std::chrono::minutes(5);
  q.JSON = doc.dump();

  // The raw query and its decoded model travel together and must come from the same document.
  auto split = fanOutByResource({q, model(doc)});
  ASSERT_TRUE(split) << split.error().Message();
  ASSERT_EQ(split->size(), 3u);

  struct Want {
    std::string name, subscription, region;
  };
  // The same index selects the expectation, the copy and the source resource, so this list must
  // follow the order of the resources above.
  const std::vector<Want> wants = {{"a", "sub-2", "northeurope"}, {"b", "sub-1", "westeurope"}, {"c", "sub-1", "eastus"}};
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& copy = (*split)[i];
    EXPECT_EQ(copy.RefID, "A");
    EXPECT_EQ(copy.QueryType, "Azure Monitor");
    EXPECT_EQ(copy.Interval, std::chrono::minutes(5));
    json got = json::parse(copy.JSON);
    EXPECT_EQ(got["subscription"], wants[i].subscription) << i;
    EXPECT_EQ(got["azureMonitor"]["region"], wants[i].region) << i;
    ASSERT_EQ(got["azureMonitor"]["resources"].size(), 1u);
    // The resource goes into its copy unchanged, including its own subscription and region where
    // it has them.
    EXPECT_EQ(got["azureMonitor"]["resources"][0], doc["azureMonitor"]["resources"][i]) << i;
    EXPECT_EQ(got["azureMonitor"]["alias"], "{{ resourcename }} <&>");
    EXPECT_EQ(got["extra"], doc["extra"]);
    // Written with sorted keys and the escaping of documents sent on.
    EXPECT_NE(copy.JSON.find(R"(\u003c\u0026\u003e)"), std::string::npos) << copy.JSON;
  }

  // One resource: the query itself.
  json single = query(kVMs, {resource("a")});
  // The text and the model passed next are both replaced, so the two still describe one document.
  q.JSON = single.dump();
  auto alone = fanOutByResource({q, model(single)});
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ((*alone)[0].JSON, q.JSON);
}

// Covers the documents that cannot be copied, then one successful copy whose members are spelled
// with capitals.
TEST(CloneQueryWithResources, Failures) {
  sdk::backend::DataQuery q;
  q.RefID = "A";
  struct Case {
    std::string json, want_prefix;
  };
  // An empty prefix matches every message, so for text that is not JSON only the failure itself is
  // checked. An absent azureMonitor and one that is an array give the same error.
  const std::vector<Case> cases = {
      {"{not json", ""},
      {R"([1,2])", "the query document is not a JSON object"},
      {R"({"subscription":"s"})", "failed to decode the azureMonitor query object: "},
      {R"({"azureMonitor":[1]})", "failed to decode the azureMonitor query object: "},
  };
  for (const auto& c : cases) {
    q.JSON = c.json;
    // No resources and no overrides are passed, so the failure can come only from the document.
    auto got = cloneQueryWithResources(q, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(got) << c.json;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
  // Members are found in any letter case and replaced, not doubled.
  q.JSON = R"({"AzureMonitor":{"Resources":[{"resourceName":"x"}],"Region":"a"},"Subscription":"s"})";
  // Had an old spelling such as "Region" stayed beside "region", the parsed objects would have
  // different members and the comparison would fail.
  auto got = cloneQueryWithResources(q, {{.ResourceName = "y"}}, "t", "b");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::parse(got->JSON),
            json::parse(R"({"azureMonitor":{"resources":[{"resourceName":"y"}],"region":"b"},"subscription":"t"})"));
}

}  // namespace
}  // namespace kv::azmon::metrics
