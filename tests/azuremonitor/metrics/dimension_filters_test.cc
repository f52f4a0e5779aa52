/*
 * Pins how the dimension filters of a metrics query are brought to list form, rendered and copied.
 * MigrateDimensionFilters folds each entry's single Filter into its Filters, and
 * buildDimensionFilterString turns a query into one expression or an error. applyLegacyDimensions
 * carries a legacy dimension and value over to built queries that have no dimensions of their own.
 * The tests check that a usable dimension list takes precedence over the legacy pair, and that the
 * pair is trimmed before use.
 */
#include "azuremonitor/metrics/dimension_filters.h"

#include <gtest/gtest.h>

#include "tests/azuremonitor/metrics/expect_text.h"

namespace kv::azmon::metrics {
namespace {

using dataquery::AzureMetricDimension;
using dataquery::AzureMetricQuery;

TEST(MigrateDimensionFilters, FoldsTheSingleValueAndDropsNamelessEntries) {
  const std::vector<AzureMetricDimension> in = {
      {.Dimension = "a", .Operator = "eq", .Filter = "x"},                          // absent list: [x]
      {.Operator = "eq", .Filters = {"lost"}},                                      // no dimension: dropped
      {.Dimension = "b", .Operator = "ne", .Filters = {"p"}, .Filter = "q"},        // appended
      {.Dimension = "c", .Operator = "eq", .Filters = {"p"}, .Filter = "p"},        // already there
      {.Dimension = "d", .Operator = "eq", .Filter = "*"},                          // every value
      {.Dimension = "", .Operator = "sw", .Filters = {"s"}},                        // present empty name kept
  };
  // Entries keep their input order and operator. A "*" leaves no value behind, so "d" ends with no
  // Filters; the string builder writes an entry without values as eq '*', as B shows in the table
  // below.
  const std::vector<AzureMetricDimension> want = {
      {.Dimension = "a", .Operator = "eq", .Filters = {"x"}},
      {.Dimension = "b", .Operator = "ne", .Filters = {"p", "q"}},
      {.Dimension = "c", .Operator = "eq", .Filters = {"p"}},
      {.Dimension = "d", .Operator = "eq"},
      {.Dimension = "", .Operator = "sw", .Filters = {"s"}},
  };
  EXPECT_EQ(MigrateDimensionFilters(in), want);
}

struct FilterStringCase {
  const char* name;
  AzureMetricQuery query;
  std::string want;  // expression, or error message when `fails`
  // Rows that expect an expression leave this out. When true, expectTextResult compares want with
  // the error message and also checks that the error's source is downstream.
  bool fails = false;
};

TEST(BuildDimensionFilterString, Cases) {
  // Values of an eq entry are joined by or, while the SW entry with two values is joined by and.
  // The starts-with count matches "sw" exactly, so SW adds 'c' and 'd' without breaking A's limit.
  // For Tier, TIER and tier the count reaches 2 at TIER, which is why the message says 2 and not
  // 3.
  const std::vector<FilterStringCase> cases = {
      {"legacy dimension", {.Dimension = " Tier ", .DimensionFilter = " Hot "}, "Tier eq 'Hot'"},
      {"legacy None contributes nothing", {.Dimension = "None", .DimensionFilter = "x"}, ""},
      {"legacy without value", {.Dimension = "Tier", .DimensionFilter = "  "}, ""},
      {"list wins over legacy",
       {.DimensionFilters = {{.Dimension = "A", .Operator = "eq", .Filters = {"x"}}},
        .Dimension = "Tier", .DimensionFilter = "Hot"},
       "A eq 'x'"},
      {"entries joined by and, own or-chain kept bare",
       {.DimensionFilters = {{.Dimension = "A", .Operator = "eq", .Filters = {"x", "y"}},
                             {.Dimension = "B"},
                             {.Dimension = "C", .Operator = "ne", .Filters = {"z"}}}},
       "A eq 'x' or A eq 'y' and B eq '*' and C ne 'z'"},
      {"one starts-with value per dimension is fine",
       {.DimensionFilters = {{.Dimension = "A", .Operator = "sw", .Filters = {"a"}},
                             {.Dimension = "B", .Operator = "sw", .Filters = {"b"}},
                             {.Dimension = "A", .Operator = "SW", .Filters = {"c", "d"}}}},
       "A sw 'a' and B sw 'b' and A SW 'c' and A SW 'd'"},
      {"two starts-with values on one entry",
       {.DimensionFilters = {{.Dimension = "A", .Operator = "sw", .Filters = {"a", "b"}}}},
       "the Azure Monitor API supports only one 'starts with' filter value per dimension, but dimension \"A\" has 2",
       true},
      {"names that differ only in case count together; the second spelling is named",
       {.DimensionFilters = {{.Dimension = "Tier", .Operator = "sw", .Filters = {"a"}},
                             {.Dimension = "B", .Operator = "eq", .Filters = {"x", "y"}},
                             {.Dimension = "TIER", .Operator = "sw", .Filters = {"b"}},
                             {.Dimension = "tier", .Operator = "sw", .Filters = {"c"}}}},
       "the Azure Monitor API supports only one 'starts with' filter value per dimension, but dimension \"TIER\" has 2",
       true},
      {"no entries", {}, ""},
  };
  for (const auto& c : cases) {
    // An ASSERT inside expectTextResult ends only that helper, so later rows still run; the trace
    // tells which row failed.
    SCOPED_TRACE(c.name);
    expectTextResult(buildDimensionFilterString(c.query), c.want, c.fails);
  }
}

TEST(ApplyLegacyDimensions, FillsOnlyQueriesWithoutDimensions) {
  dataquery::AzureMonitorQuery model;
  model.AzureMonitor = AzureMetricQuery{.Dimension = " Tier ", .DimensionFilter = "Hot"};
  std::vector<types::AzureMonitorQuery> built(2);
  built[1].Dimensions = {{.Dimension = "Other", .Operator = "ne", .Filters = {"v"}}};
  applyLegacyDimensions(built, model);
  ASSERT_EQ(built[0].Dimensions.size(), 1u);
  EXPECT_EQ(built[0].Dimensions[0], (AzureMetricDimension{.Dimension = "Tier", .Operator = "eq", .Filters = {"Hot"}}));
  ASSERT_EQ(built[1].Dimensions.size(), 1u);
  EXPECT_EQ(built[1].Dimensions[0].Dimension, "Other");
}

TEST(ApplyLegacyDimensions, LeavesQueriesAloneWhenTheModelHasNoUsableLegacyDimension) {
  // The first model stays as constructed, so a model whose AzureMonitor was not set is covered
  // too.
  std::vector<dataquery::AzureMonitorQuery> models(4);
  models[1].AzureMonitor = AzureMetricQuery{.Dimension = "None", .DimensionFilter = "x"};
  models[2].AzureMonitor = AzureMetricQuery{.Dimension = "Tier", .DimensionFilter = ""};
  // A dimension list that survives migration takes precedence.
  models[3].AzureMonitor = AzureMetricQuery{.DimensionFilters = {{.Dimension = "A", .Filter = "*"}},
                                            .Dimension = "Tier", .DimensionFilter = "Hot"};
  for (const auto& model : models) {
    std::vector<types::AzureMonitorQuery> built(1);
    applyLegacyDimensions(built, model);
    // The model's own list is not copied into the built query either: for the last model, entry A
    // survives migration and blocks the legacy pair, yet Dimensions stays empty.
    EXPECT_TRUE(built[0].Dimensions.empty());
  }
  // A list whose entries all vanish in migration does not.
  dataquery::AzureMonitorQuery model;
  // The only entry has no Dimension, so migration drops it; the list is then empty and Tier with
  // Hot is used.
  model.AzureMonitor = AzureMetricQuery{.DimensionFilters = {{.Operator = "eq", .Filters = {"x"}}},
                                        .Dimension = "Tier", .DimensionFilter = "Hot"};
  std::vector<types::AzureMonitorQuery> built(1);
  applyLegacyDimensions(built, model);
  EXPECT_EQ(built[0].Dimensions.size(), 1u);
}

}  // namespace
}  // namespace kv::azmon::metrics
