/*
 * Feeds JSON query objects to buildQuery and checks the metrics request that comes out: URL,
 * encoded parameters, body filter, resource map and dimensions. makeQuery wraps the JSON in a
 * backend query with a fixed time range, mustBuild runs buildQuery on it and unwraps the result,
 * and the tests compare its fields. The failure table calls buildQuery directly because it needs
 * the error. The timespan texts expected below derive from the range in makeQuery, so the two must
 * change together.
 */
#include "azuremonitor/metrics/build_query.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kv::azmon::metrics {
namespace {

using namespace std::chrono_literals;
using Params = types::QueryParams;

// Stands apart from the "sub" used in the JSON, so an expected URI shows whether the subscription
// came from the query or from this fallback.
constexpr std::string_view kDefaultSub = "default-sub";

// The start has a fraction and the end an offset: 05:04:05+01:00 is 04:04:05Z. The timespan
// expected in the tests, 03:04:05Z/04:04:05Z, therefore also checks that .678 is dropped and the
// offset is turned into UTC. The RefID shows up again in the "query A:" error text.
sdk::backend::DataQuery makeQuery(std::string json, std::chrono::nanoseconds interval = 1min) {
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.Interval = interval;
  base::SysTime from, to;
  EXPECT_TRUE(base::ParseRFC3339("2024-01-02T03:04:05.678Z", &from));
  EXPECT_TRUE(base::ParseRFC3339("2024-01-02T05:04:05+01:00", &to));
  q.TimeRange = {from, to};
  q.JSON = std::move(json);
  return q;
}

// A failed build is recorded with its message, but the caller runs on with an empty query, so
// further mismatches may follow the real cause. ASSERT_TRUE cannot replace the check, since it
// needs a function that returns void.
types::AzureMonitorQuery mustBuild(const std::string& json, std::chrono::nanoseconds interval = 1min) {
  auto built = buildQuery(makeQuery(json, interval), kDefaultSub);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Message());
  return built ? *built : types::AzureMonitorQuery{};
}

// The resource entry carries its own subscription, "ignored", which must not reach the URL; the
// one beside azureMonitor is used.
TEST(BuildQuery, OneResourceSendsTheFilterInTheURL) {
  const auto q = mustBuild(R"({"subscription":"sub","azureMonitor":{
      "resources":[{"subscription":"ignored","resourceGroup":"RG","resourceName":"VM1","region":"westus"}],
      "metricNamespace":"Microsoft.Compute/virtualMachines","metricName":"Percentage CPU",
      "timeGrain":"PT1M","aggregation":"Average","alias":"{{ metric }}",
      "dimensionFilters":[{"dimension":"LUN","operator":"eq","filter":"0"}]}})");
  EXPECT_EQ(q.URL,
            "/subscriptions/sub/resourceGroups/RG/providers/Microsoft.Compute/virtualMachines/VM1"
            "/providers/microsoft.insights/metrics");
  // Parameters are in key order and query-escaped: a blank is "+", "/" is %2F and ":" is %3A. The
  // filter is missing from this text although Params holds it, as the next check shows.
  EXPECT_EQ(q.Target,
            "aggregation=Average&api-version=2021-05-01&interval=PT1M&metricnames=Percentage+CPU&"
            "metricnamespace=Microsoft.Compute%2FvirtualMachines&timespan=2024-01-02T03%3A04%3A05Z%2F2024-01-02T04%3A04%3A05Z");
  EXPECT_EQ(q.Params.Values("$filter"), std::vector<std::string>{"LUN eq '0'"});
  EXPECT_TRUE(q.BodyFilter.empty());
  EXPECT_EQ(q.RefID, "A");
  EXPECT_EQ(q.Alias, "{{ metric }}");
  EXPECT_EQ(q.Subscription, "sub");
  ASSERT_EQ(q.Dimensions.size(), 1u);
  // The single "filter" value has been moved into the Filters list and its old field cleared, so
  // later code has one place to read.
  EXPECT_EQ(q.Dimensions[0].Filters, std::vector<std::string>{"0"});
  EXPECT_FALSE(q.Dimensions[0].Filter.has_value());
  // Only group and name are kept for the single resource.
  const std::map<std::string, dataquery::AzureMonitorResource> want_resources = {
      {"/subscriptions/sub/resourcegroups/rg/providers/microsoft.compute/virtualmachines/vm1",
       {.ResourceGroup = "RG", .ResourceName = "VM1"}}};
  EXPECT_EQ(q.Resources, want_resources);
}

TEST(BuildQuery, SeveralResourcesSendTheFilterInTheBody) {
  // A fragment without outer braces, spliced in after "azureMonitor":{ so that the second build
  // can append more members with a leading comma.
  const std::string resources = R"("resources":[{"resourceGroup":"G1","resourceName":"VM1","region":"eastus"},
      {"resourceGroup":"G2","resourceName":"VM2"}],"metricNamespace":"Microsoft.Compute/virtualMachines")";
  const std::string uri1 = "/subscriptions/sub/resourceGroups/G1/providers/Microsoft.Compute/virtualMachines/VM1";
  const std::string uri2 = "/subscriptions/sub/resourceGroups/G2/providers/Microsoft.Compute/virtualMachines/VM2";
  // The clauses follow the order of the JSON array and keep the letter case of the URIs, unlike
  // the keys of the resource map.
  const std::string resource_filter =
      "Microsoft.ResourceId eq '" + uri1 + "' or Microsoft.ResourceId eq '" + uri2 + "'";

  const auto plain = mustBuild(R"({"subscription":"sub","azureMonitor":{)" + resources + "}}");
  // With several resources the path stops at the subscription; which resources are meant is said
  // by the body filter alone.
  EXPECT_EQ(plain.URL, "/subscriptions/sub/providers/microsoft.insights/metrics");
  EXPECT_EQ(plain.BodyFilter, resource_filter);
  EXPECT_FALSE(plain.Params.Has("$filter"));
  ASSERT_EQ(plain.Resources.size(), 2u);
  // The entries are kept whole under lower-case keys.
  EXPECT_EQ(plain.Resources.at(base::ToLower(uri1)),
            (dataquery::AzureMonitorResource{.ResourceGroup = "G1", .ResourceName = "VM1", .Region = "eastus"}));
  EXPECT_TRUE(plain.Resources.contains(base::ToLower(uri2)));

  const auto filtered = mustBuild(R"({"subscription":"sub","azureMonitor":{)" + resources +
                                  R"(,"dimensionFilters":[{"dimension":"LUN","operator":"eq","filters":["0","1"]}]}})");
  // Both groups need their parentheses because "and" binds tighter than "or": without them, A or B
  // and C or D would be read as A or (B and C) or D.
  EXPECT_EQ(filtered.BodyFilter, "(" + resource_filter + ") and (LUN eq '0' or LUN eq '1')");
  EXPECT_FALSE(filtered.Params.Has("$filter"));
  // Searching for the bare word also catches an escaped "$", as in %24filter.
  EXPECT_EQ(filtered.Target.find("filter"), std::string::npos);
}

// The default subscription goes into the resource keys and the filter, while URL and Subscription
// stay empty. With a single resource the default does reach the URL, as LegacyFields shows.
TEST(BuildQuery, SeveralResourcesWithoutASubscriptionUseTheDefaultOneInTheirURIs) {
  const auto q = mustBuild(R"({"azureMonitor":{"metricNamespace":"Microsoft.Web/sites",
      "resources":[{"resourceGroup":"g","resourceName":"a"},{"resourceGroup":"g","resourceName":"b"}]}})");
  EXPECT_EQ(q.URL, "");
  EXPECT_EQ(q.Subscription, "");
  EXPECT_TRUE(q.Resources.contains("/subscriptions/default-sub/resourcegroups/g/providers/microsoft.web/sites/a"));
  // The closing quote in the searched text pins the end of the ID, so a longer name starting with
  // "b" would not match.
  EXPECT_NE(q.BodyFilter.find("'/subscriptions/default-sub/resourceGroups/g/providers/Microsoft.Web/sites/b'"),
            std::string::npos);
}

TEST(BuildQuery, LegacyFields) {
  const std::string uri = "/subscriptions/x/resourceGroups/y/providers/Microsoft.Web/sites/legacy";
  // A legacy URI alone does not make a single-resource query.
  const auto alone = mustBuild(R"({"subscription":"sub","azureMonitor":{"resourceUri":")" + uri +
                               R"(","metricNamespace":"Microsoft.Web/sites"}})");
  EXPECT_EQ(alone.URL, "/subscriptions/sub/providers/microsoft.insights/metrics");
  // No entry is made for the lone URI, hence there is nothing to put in a body filter either.
  EXPECT_TRUE(alone.Resources.empty());
  EXPECT_TRUE(alone.BodyFilter.empty());

  // With the legacy group, it is used verbatim.
  const auto with_group = mustBuild(R"({"subscription":"sub","azureMonitor":{"resourceUri":")" + uri +
                                    R"(","resourceGroup":"rg","metricNamespace":"Microsoft.Web/sites",
                                    "dimension":"Instance","dimensionFilter":"i1"}})");
  // The URI names subscription x and group y, and both survive even though the query says "sub"
  // and "rg".
  EXPECT_EQ(with_group.URL, uri + "/providers/microsoft.insights/metrics");
  // The group is taken from the JSON member, not parsed out of the URI, and the name stays unset.
  EXPECT_EQ(with_group.Resources.at(base::ToLower(uri)), (dataquery::AzureMonitorResource{.ResourceGroup = "rg"}));
  // The old dimension pair has no operator; it turns into an "eq" clause.
  EXPECT_EQ(with_group.Params.Values("$filter"), std::vector<std::string>{"Instance eq 'i1'"});

  // Legacy group and name build the URI; an empty namespace takes the definition.
  const auto by_name = mustBuild(R"({"azureMonitor":{"resourceGroup":"rg","resourceName":"site",
      "metricNamespace":"","metricDefinition":"Microsoft.Web/sites"}})");
  EXPECT_EQ(by_name.URL,
            "/subscriptions/default-sub/resourceGroups/rg/providers/Microsoft.Web/sites/site/providers/microsoft.insights/metrics");
  EXPECT_EQ(by_name.Params.Values("metricnamespace"), std::vector<std::string>{"Microsoft.Web/sites"});
}

TEST(BuildQuery, ParametersFollowPresenceOfTheirMembers) {
  // Each azure_monitor text is empty or starts with its own comma, as it is appended straight
  // after the resource fragment.
  struct Case {
    const char* name;
    std::string azure_monitor;  // members besides the resource
    Params want;                 // besides api-version and timespan
  };
  const std::string resource =
      R"("resources":[{"resourceGroup":"g","resourceName":"vm"}],"metricNamespace":"Microsoft.Compute/virtualMachines")";
  // Presence counts for timeGrain, aggregation and metricName: given as "", they are sent with an
  // empty value. An empty region or top is left out, and an empty customNamespace gives way to
  // metricNamespace.
  const std::vector<Case> cases = {
      {"absent members send nothing", "", {{"metricnamespace", "Microsoft.Compute/virtualMachines"}}},
      {"present empty members send empty values",
       R"(,"timeGrain":"","aggregation":"","metricName":"","region":"","top":"")",
       {{"interval", ""}, {"aggregation", ""}, {"metricnames", ""},
        {"metricnamespace", "Microsoft.Compute/virtualMachines"}}},
      {"empty custom namespace falls back", R"(,"customNamespace":"")",
       {{"metricnamespace", "Microsoft.Compute/virtualMachines"}}},
      {"custom namespace wins", R"(,"customNamespace":"custom/ns","region":"westus","top":"10")",
       {{"metricnamespace", "custom/ns"}, {"region", "westus"}, {"top", "10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = mustBuild(R"({"azureMonitor":{)" + resource + c.azure_monitor + "}}");
    EXPECT_EQ(q.Params.Values("api-version"), std::vector<std::string>{"2021-05-01"});
    EXPECT_EQ(q.Params.Values("timespan"), std::vector<std::string>{"2024-01-02T03:04:05Z/2024-01-02T04:04:05Z"});
    // These two were checked above and are the same for all rows. Comparing the encoded rest in
    // one piece makes an unexpected extra parameter fail as well as a missing one.
    q.Params.Erase("api-version");
    q.Params.Erase("timespan");
    EXPECT_EQ(q.Params.Encode(), c.want.Encode());
  }
}

TEST(BuildQuery, AutomaticTimeGrainFollowsTheQueryInterval) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::string allowed;
    std::string want;
  };
  // An interval between two grains goes up, so 2 min gives PT5M; zero gives PT1M, and 48 h stops
  // at P1D. In the last row, 5 min plus 999 us is cut to 300000 ms, which is exactly PT5M; kept
  // whole, it would lie above that grain.
  const std::vector<Case> cases = {
      {2min, "", "PT5M"},
      {0ns, "", "PT1M"},
      {48h, "", "P1D"},
      {2min, R"(,"allowedTimeGrainsMs":[30000])", "PT1M"},
      {5min + 999us, "", "PT5M"},  // truncated to whole milliseconds
  };
  for (const auto& c : cases) {
    const auto q = mustBuild(R"({"azureMonitor":{"resourceGroup":"g","resourceName":"vm",
        "metricNamespace":"Microsoft.Compute/virtualMachines","timeGrain":"auto")" + c.allowed + "}}",
                             c.interval);
    EXPECT_EQ(q.Params.Values("interval"), std::vector<std::string>{c.want}) << c.interval.count();
  }
}

TEST(BuildQuery, Failures) {
  // message is compared as a prefix. An empty source means that no error in the chain carries one,
  // which is the case for the two decoding failures.
  struct Case {
    const char* name;
    std::string json;
    std::string message;
    std::optional<ErrorSource> source;
  };
  // The row with an absent namespace contrasts with LegacyFields, where a present but empty one
  // does take the definition. In the starts-with row, "filters" and "filter" are merged before
  // counting, so one value in each makes 2.
  const std::vector<Case> cases = {
      {"not JSON", "{", "failed to decode the Azure Monitor query object from JSON: invalid JSON", std::nullopt},
      {"wrong type", R"({"azureMonitor":{"top":10}})",
       "failed to decode the Azure Monitor query object from JSON: cannot decode azureMonitor.top: expected text, got number",
       std::nullopt},
      {"no metrics object", R"({"azureLogAnalytics":{}})",
       "query A: the Azure Monitor metrics query has no azureMonitor object", ErrorSource::kDownstream},
      {"definition is not taken over for an absent namespace",
       R"({"azureMonitor":{"resourceGroup":"g","resourceName":"vm","metricDefinition":"Microsoft.Web/sites"}})",
       "no metricNamespace or metricDefiniton value provided", ErrorSource::kDownstream},
      {"bad namespace in one of several resources",
       R"({"azureMonitor":{"metricNamespace":"Microsoft.Web","resources":[{"resourceName":"a"},{"resourceName":"b"}]}})",
       "metricNamespace is not in the correct format", ErrorSource::kDownstream},
      {"too many starts-with values",
       R"({"azureMonitor":{"resourceGroup":"g","resourceName":"vm","metricNamespace":"Microsoft.Web/sites",
          "dimensionFilters":[{"dimension":"d","operator":"sw","filters":["a"],"filter":"b"}]}})",
       "the Azure Monitor API supports only one 'starts with' filter value per dimension, but dimension \"d\" has 2",
       ErrorSource::kDownstream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = buildQuery(makeQuery(c.json), kDefaultSub);
    ASSERT_FALSE(got.has_value());
    // Only the leading part is compared, so details after the expected text do not matter. A
    // message shorter than expected still fails, because substr then returns all of it.
    EXPECT_EQ(got.error().Message().substr(0, c.message.size()), c.message) << got.error().Message();
    EXPECT_EQ(SourceInChain(got.error()), c.source);
  }
}

// Uses the overload that takes datasource settings in place of a subscription text.
TEST(BuildQuery, TakesTheDefaultSubscriptionFromTheDatasourceSettings) {
  types::DatasourceInfo ds;
  ds.Settings.SubscriptionId = "settings-sub";
  const auto q = buildQuery(makeQuery(R"({"azureMonitor":{"resourceGroup":"g","resourceName":"vm",
      "metricNamespace":"Microsoft.Web/sites"}})"), ds);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->URL, "/subscriptions/settings-sub/resourceGroups/g/providers/Microsoft.Web/sites/vm"
                    "/providers/microsoft.insights/metrics");
}

TEST(BuildQuery, DimensionEntriesWithoutANameVanish) {
  // The entry does have an operator and a value, but without a dimension name no clause can be
  // formed, so it is dropped from Dimensions as well as from the filter.
  const auto q = mustBuild(R"({"azureMonitor":{"resourceGroup":"g","resourceName":"vm",
      "metricNamespace":"Microsoft.Web/sites","dimensionFilters":[{"operator":"eq","filters":["x"]}]}})");
  EXPECT_TRUE(q.Dimensions.empty());
  EXPECT_FALSE(q.Params.Has("$filter"));
}

}  // namespace
}  // namespace kv::azmon::metrics
