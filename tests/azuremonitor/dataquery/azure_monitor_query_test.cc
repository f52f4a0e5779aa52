/*
 * Checks the query model's way from JSON text to typed records and back, and the building of
 * metric filter strings. The decoder is lenient about key case and unknown members but strict
 * about value types, and its errors carry the path to the bad value. The encoder drops empty
 * optionals, so reading a document back is compared on the decoded records, not on the text.
 */
#include "azuremonitor/dataquery/azure_monitor_query.h"

#include <gtest/gtest.h>

namespace kv::azmon::dataquery {
namespace {

// The failure is recorded without stopping, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The empty query returned then lets the caller's own checks run
// without touching a missing result.
AzureMonitorQuery mustDecode(std::string_view text) {
  auto q = DecodeAzureMonitorQuery(text);
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message());
  return q ? *q : AzureMonitorQuery{};
}

TEST(AzureMonitorQueryDecode, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  // The two documents also differ in the value of their unknown member, so the final equality
  // shows that such members leave no trace in the record.
  const auto lower = mustDecode(R"({"refId":"A","azureMonitor":{"metricName":"Percentage CPU",
      "resources":[{"resourceGroup":"rg","resourceName":"vm1"}]},"somethingNew":{"x":[1,2]}})");
  const auto upper = mustDecode(R"({"REFID":"A","AzureMonitor":{"MetricName":"Percentage CPU",
      "Resources":[{"ResourceGroup":"rg","RESOURCENAME":"vm1"}]},"SomethingNew":true})");
  ASSERT_TRUE(lower.AzureMonitor);
  EXPECT_EQ(lower.AzureMonitor->MetricName, "Percentage CPU");
  ASSERT_EQ(lower.AzureMonitor->Resources.size(), 1u);
  EXPECT_EQ(lower.AzureMonitor->Resources[0].ResourceName, "vm1");
  EXPECT_EQ(lower, upper);
}

TEST(AzureMonitorQueryDecode, AnExactKeyWinsOverOneThatDiffersInCase) {
  // The exact key stands between the other two, so neither a first-wins nor a last-wins rule could
  // pass.
  const auto q = mustDecode(R"({"Subscription":"other","subscription":"exact","SUBSCRIPTION":"third"})");
  EXPECT_EQ(q.Subscription, "exact");
}

TEST(AzureMonitorQueryDecode, PresentEmptyAbsentAndNullMembersStayDistinct) {
  // For optional text, "" is a value and null is not. `top` is text here although it looks like a
  // number.
  const auto q = mustDecode(R"({"azureMonitor":{"timeGrain":"","aggregation":null,"top":"10",
      "dimensionFilters":[{"dimension":"A","filters":null,"filter":"x"}]},"hide":false})");
  ASSERT_TRUE(q.AzureMonitor);
  const auto& m = *q.AzureMonitor;
  ASSERT_TRUE(m.TimeGrain.has_value());
  EXPECT_EQ(*m.TimeGrain, "");
  EXPECT_FALSE(m.Aggregation.has_value());  // null counts as absent
  EXPECT_FALSE(m.MetricName.has_value());   // missing
  EXPECT_EQ(m.Top, "10");
  ASSERT_EQ(m.DimensionFilters.size(), 1u);
  // The filters are a plain list with no absent state, so null becomes an empty list.
  EXPECT_TRUE(m.DimensionFilters[0].Filters.empty());
  EXPECT_EQ(m.DimensionFilters[0].Filter, "x");
  EXPECT_EQ(q.Hide, false);
  EXPECT_FALSE(q.AzureLogAnalytics.has_value());
}

TEST(AzureMonitorQueryDecode, CarriesEveryServiceObjectAndPassesTheDatasourceThrough) {
  // `datasource` and `keepCookies` sit beside the service objects, and `timeout` carries a
  // fraction, so it must not be read as an integer. Each service object is filled whatever
  // `queryType` says.
  const auto q = mustDecode(R"({
    "refId":"B","queryType":"Azure Log Analytics","subscriptions":["s1","s2"],
    "azureLogAnalytics":{"query":"T | take 1","resources":["/r/1"],"dashboardTime":true,"logTier":"Basic",
      "builderQuery":{"from":{"property":{"type":"string","name":"T"},"type":"property"},"limit":1000,
        "where":{"expressions":[{"type":"or","expressions":[{"property":{"type":"string","name":"c"},
          "operator":{"name":"==","value":"v"},"type":"operator"}]}],"type":"and"}}},
    "azureResourceGraph":{"query":"resources","resultFormat":"table"},
    "azureTraces":{"operationId":"op","traceTypes":["trace"],"filters":[{"property":"p","operation":"eq","filters":["a"]}]},
    "azureHealthModels":{"healthModelResourceId":"hm"},
    "datasource":{"type":"korvane-azure-monitor-datasource","uid":"abc"},"timeout":30.5,"keepCookies":["c"]})");
  EXPECT_EQ(q.QueryType, "Azure Log Analytics");
  EXPECT_EQ(q.Subscriptions, (std::vector<std::string>{"s1", "s2"}));
  // Both levels are optional, so they are checked before the reference below is taken.
  ASSERT_TRUE(q.AzureLogAnalytics && q.AzureLogAnalytics->BuilderQuery);
  const auto& bq = *q.AzureLogAnalytics->BuilderQuery;
  EXPECT_EQ(bq.Limit, 1000);
  ASSERT_TRUE(bq.From);
  EXPECT_EQ(bq.From->Property.Name, "T");
  ASSERT_TRUE(bq.Where);
  // The outer expression is an "or" group and the inner one is the comparison. at() throws on an
  // empty list, which gtest reports as a failure, where [] would be undefined.
  EXPECT_EQ(bq.Where->Expressions.at(0).Expressions.at(0).Operator.Value, "v");
  EXPECT_EQ(q.AzureLogAnalytics->DashboardTime, true);
  EXPECT_EQ(q.AzureResourceGraph->ResultFormat, "table");
  EXPECT_EQ(q.AzureTraces->Filters.at(0).Filters, std::vector<std::string>{"a"});
  EXPECT_EQ(q.AzureHealthModels->HealthModelResourceId, "hm");
  ASSERT_TRUE(q.Datasource);
  // The datasource is kept as raw JSON, so its members are reached by key and not through a
  // record.
  EXPECT_EQ((*q.Datasource)["uid"], "abc");
  EXPECT_EQ(q.Timeout, 30.5);
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique. `message_part` is searched for within the message, so a case can give just the
// piece that matters.
struct BadDocumentCase {
  const char* name;
  const char* json;
  const char* message_part;
};

class AzureMonitorQueryBadDocument : public ::testing::TestWithParam<BadDocumentCase> {};

TEST_P(AzureMonitorQueryBadDocument, FailsWithAnErrorNamingThePlace) {
  const auto q = DecodeAzureMonitorQuery(GetParam().json);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().Message().find(GetParam().message_part), std::string::npos) << q.error().Message();
}

// Paths join members with dots and count list items from zero: in [{}, "vm"] the bad item is [1].
// A fraction is reported as "number" where an integer was expected. 18446744073709551615 is 2^64 -
// 1, beyond the signed limit of 2^63 - 1, and must be refused rather than wrapped to -1. An error
// at the top level has no path to give.
INSTANTIATE_TEST_SUITE_P(
    Cases, AzureMonitorQueryBadDocument,
    ::testing::Values(
        BadDocumentCase{"NotJSON", R"({"refId": )", "invalid JSON"},
        BadDocumentCase{"TopLevelList", R"([{"refId":"A"}])", "expected object, got list"},
        BadDocumentCase{"NumberForText", R"({"azureMonitor":{"metricName":5}})",
                        "azureMonitor.metricName: expected text, got number"},
        BadDocumentCase{"TextForBoolean", R"({"hide":"yes"})", "hide: expected boolean, got text"},
        BadDocumentCase{"ObjectForList", R"({"azureMonitor":{"resources":{"resourceName":"x"}}})",
                        "azureMonitor.resources: expected list, got object"},
        BadDocumentCase{"TextInsideAList", R"({"azureMonitor":{"resources":[{}, "vm"]}})",
                        "azureMonitor.resources[1]: expected object, got text"},
        BadDocumentCase{"FractionForInteger", R"({"azureMonitor":{"allowedTimeGrainsMs":[60000, 1.5]}})",
                        "allowedTimeGrainsMs[1]: expected integer, got number"},
        BadDocumentCase{"IntegerTooLarge", R"({"azureMonitor":{"allowedTimeGrainsMs":[18446744073709551615]}})",
                        "out of the 64-bit integer range"},
        BadDocumentCase{"DeepInBuilder",
                        R"({"azureLogAnalytics":{"builderQuery":{"orderBy":{"expressions":[{"order":1}]}}}})",
                        "azureLogAnalytics.builderQuery.orderBy.expressions[0].order: expected text"},
        BadDocumentCase{"TemplateVariableNotAnObject", R"({"korvaneTemplateVariableFn":"SubscriptionsQuery"})",
                        "korvaneTemplateVariableFn: expected object, got text"},
        BadDocumentCase{"TemplateVariableMemberOfWrongType",
                        R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","subscription":["s"]}})",
                        "korvaneTemplateVariableFn.subscription: expected text, got list"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AzureMonitorQueryDecode, RefusesAbsurdlyDeepDocumentsInsteadOfCrashing) {
  // The brackets are balanced, so the text is valid JSON and depth alone is the reason to refuse
  // it. At 200000 levels, code that recurses once per level could exhaust the stack. The nesting
  // sits under `datasource` because that member accepts any shape.
  const size_t depth = 200000;
  const std::string deep = R"({"datasource":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto q = DecodeAzureMonitorQuery(deep);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().Message().find("nested deeper than"), std::string::npos) << q.error().Message();
  // Ordinary nesting in a passed-through member is kept.
  const auto ok = mustDecode(R"({"datasource":[[[{"a":[1]}]]]})");
  EXPECT_EQ(ok.Datasource->dump(), R"([[[{"a":[1]}]]])");
}

TEST(TemplateVariableUnion, TheKindSelectsTheRecord) {
  const auto q = mustDecode(R"({"korvaneTemplateVariableFn":{"kind":"MetricNamesQuery","rawQuery":"raw",
      "subscription":"s","resourceGroup":"g","resourceName":"n","metricNamespace":"ns","extra":1}})");
  ASSERT_TRUE(q.KorvaneTemplateVariableFn);
  // Get returns the record only when it is the one `kind` selected, and null for any other type,
  // so callers must test the pointer.
  const auto* m = q.KorvaneTemplateVariableFn->Get<MetricNamesQuery>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RawQuery, "raw");
  EXPECT_EQ(m->Subscription, "s");
  EXPECT_EQ(m->ResourceGroup, "g");
  EXPECT_EQ(m->ResourceName, "n");
  EXPECT_EQ(m->MetricNamespace, "ns");
  EXPECT_EQ(q.KorvaneTemplateVariableFn->Get<MetricNamespaceQuery>(), nullptr);
}

TEST(TemplateVariableUnion, AnUnknownMissingOrNonTextKindLeavesEveryMemberAbsent) {
  // Unlike keys, the value of `kind` is matched with regard to case, so "metricnamesquery" selects
  // nothing. A `kind` of 7 is not an error either, whereas a wrongly typed member of a known kind
  // is, as the bad documents above show.
  for (const char* doc : {R"({"korvaneTemplateVariableFn":{"kind":"NoSuchQuery","subscription":"s"}})",
                          R"({"korvaneTemplateVariableFn":{"kind":7}})",
                          R"({"korvaneTemplateVariableFn":{"subscription":"s"}})",
                          R"({"korvaneTemplateVariableFn":{"kind":"metricnamesquery"}})",
                          R"({"korvaneTemplateVariableFn":null})"}) {
    SCOPED_TRACE(doc);
    const auto q = mustDecode(doc);
    // Both an absent union and a present but empty one pass, so callers have to handle the two
    // alike.
    EXPECT_TRUE(!q.KorvaneTemplateVariableFn || q.KorvaneTemplateVariableFn->Empty());
  }
}

TEST(TemplateVariableUnion, WritesThePresentRecordOrNull) {
  TemplateVariableQuery empty;
  base::JsonWriter w1;
  // The encoder has to write some value here, so an empty union becomes null; leaving the key out
  // is up to the enclosing record.
  EncodeValue(w1, empty);
  EXPECT_EQ(w1.str(), "null");

  TemplateVariableQuery q;
  // The test sets no kind: the encoder derives it from the record's type and writes it first. The
  // raw query is unset and does not appear.
  q.Value = MetricNamespaceQuery{.Subscription = "s", .ResourceGroup = "g", .ResourceName = "n"};
  base::JsonWriter w2;
  EncodeValue(w2, q);
  EXPECT_EQ(w2.str(),
            R"({"kind":"MetricNamespaceQuery","subscription":"s","resourceGroup":"g","resourceName":"n"})");
}

TEST(AzureMonitorQueryEncode, WritesDeclarationOrderLeavesOutEmptyOptionalsAndEscapes) {
  AzureMonitorQuery q;
  q.RefId = "A";
  q.QueryType = "";  // present but empty: left out
  q.Subscription = "sub";
  AzureMetricQuery m;
  m.Alias = "<{{ metric }}> & co";
  m.MetricName = "m";
  // The empty region is left out as well, so the rule for empty optionals also holds inside list
  // items.
  m.Resources = {AzureMonitorResource{.ResourceGroup = "g", .ResourceName = "r", .Region = ""}};
  m.AllowedTimeGrainsMs = {60000};
  q.AzureMonitor = m;
  q.KorvaneTemplateVariableFn = TemplateVariableQuery{};  // no member: left out
  // nlohmann::json keeps object keys sorted, so `type` is written before `uid` although the text
  // has them the other way round.
  q.Datasource = nlohmann::json::parse(R"({"uid":"u","type":"t"})");
  // `metricName` comes before `alias` although it was assigned later: the order comes from the
  // record, not from the assignments.
  EXPECT_EQ(EncodeAzureMonitorQuery(q),
            R"({"refId":"A","subscription":"sub","azureMonitor":{"resources":[{"resourceGroup":"g",)"
            R"("resourceName":"r"}],"metricName":"m","allowedTimeGrainsMs":[60000],)"
            R"("alias":"\u003c{{ metric }}\u003e \u0026 co"},"datasource":{"type":"t","uid":"u"}})");
}

TEST(AzureMonitorQueryEncode, ADecodedDocumentReadsBackTheSame) {
  // No optional text in this document is empty. The encoder would leave it out and it would read
  // back as absent, making the records unequal. An empty list has no such problem, since absent
  // and empty lists decode alike.
  const auto q = mustDecode(R"({"refId":"A","hide":true,"subscription":"s",
      "azureMonitor":{"resources":[{"subscription":"s2","resourceName":"a/b","region":"westeurope"}],
        "dimensionFilters":[{"dimension":"d","operator":"sw","filters":["x","y"]}],"timeGrain":"PT1M"},
      "azureTraces":{"resources":["/r"],"filters":[{"property":"p","operation":"ne","filters":[]}]},
      "korvaneTemplateVariableFn":{"kind":"ResourceGroupsQuery","subscription":"s","rawQuery":"q"},
      "datasource":null,"keepCookies":["k"]})");
  const auto again = DecodeAzureMonitorQuery(EncodeAzureMonitorQuery(q));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, q);
}

struct FiltersCase {
  std::optional<std::string> dimension;
  std::optional<std::string> op;
  std::vector<std::string> values;
  std::string want;
};

TEST(ConstructFiltersString, JoinsByOperator) {
  // Only the exact "eq" joins with "or"; everything else, "EQ" and a missing operator included,
  // joins with "and". For "ne" that is needed, since "A ne 'x' or A ne 'y'" would be true for
  // every value. Missing parts leave their spaces behind, as in "A  'x'", and no values give an
  // empty string.
  const std::vector<FiltersCase> cases = {
      {"A", "ne", {"x", "y"}, "A ne 'x' and A ne 'y'"},
      {"A", "eq", {"x", "y"}, "A eq 'x' or A eq 'y'"},
      {"A", "sw", {"ab"}, "A sw 'ab'"},
      {"A", std::nullopt, {"x", "y"}, "A  'x' and A  'y'"},
      {std::nullopt, "eq", {"x"}, " eq 'x'"},
      {"A", "EQ", {"x", "y"}, "A EQ 'x' and A EQ 'y'"},
      {"A", "eq", {}, ""},
  };
  for (const auto& c : cases) {
    AzureMetricDimension d{.Dimension = c.dimension, .Operator = c.op, .Filters = c.values};
    EXPECT_EQ(ConstructFiltersString(d), c.want) << c.dimension.value_or("<nil>") << " " << c.op.value_or("<nil>");
  }
}

}  // namespace
}  // namespace kv::azmon::dataquery
