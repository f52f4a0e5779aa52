/*
 * Brings two older ways of storing dimension filters into line with the current list and writes
 * the filter expression. MigrateDimensionFilters folds a single value inside each entry into its
 * list, and has to run before buildDimensionFilterString, which ignores that single value. The
 * oldest form, one dimension and value on the query itself, is used only when the list is empty;
 * applyLegacyDimensions then copies it onto the built queries under the same conditions.
 */
#include "azuremonitor/metrics/dimension_filters.h"

#include <algorithm>
#include <map>

#include "base/format.h"

namespace kv::azmon::metrics {

namespace {

// The legacy single dimension and value, trimmed; empty when absent.
std::pair<std::string, std::string> legacyDimension(const dataquery::AzureMetricQuery& q) {
  return {std::string(base::TrimSpace(q.Dimension.value_or(""))),
          std::string(base::TrimSpace(q.DimensionFilter.value_or("")))};
}

}  // namespace

std::vector<dataquery::AzureMetricDimension> MigrateDimensionFilters(
    const std::vector<dataquery::AzureMetricDimension>& filters) {
  std::vector<dataquery::AzureMetricDimension> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    if (!f.Dimension) continue;
    dataquery::AzureMetricDimension m = f;
    // Clearing the single value makes a second migration harmless. Filter "a" with list ["b"]
    // gives ["b", "a"]; filter "b" with the same list adds nothing.
    m.Filter.reset();
    if (f.Filter && *f.Filter != "*" &&
        std::find(m.Filters.begin(), m.Filters.end(), *f.Filter) == m.Filters.end()) {
      m.Filters.push_back(*f.Filter);
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> buildDimensionFilterString(const dataquery::AzureMetricQuery& query) {
  const auto [dimension, value] = legacyDimension(query);
  if (!dimension.empty() && !value.empty() && dimension != "None" && query.DimensionFilters.empty()) {
    return dimension + " eq '" + value + "'";
  }

  std::map<std::string, int64_t> starts_with;
  for (const auto& f : query.DimensionFilters) {
    if (f.Operator != "sw") continue;
    const std::string name = f.Dimension.value_or("");
    // Counted per lower-case name across entries, so "Tier" and "tier" with one value each add up
    // to 2 and fail.
    int64_t& count = starts_with[base::ToLower(name)];
    count += static_cast<int64_t>(f.Filters.size());
    if (count > 1) {
      return Fail(Error::WithSource(
          ErrorSource::kDownstream,
          Error::New("the Azure Monitor API supports only one 'starts with' filter value per dimension, "
                     "but dimension " +
                     base::Quote(name) + " has " + std::to_string(count))));
    }
  }

  std::string out;
  for (size_t i = 0; i < query.DimensionFilters.size(); ++i) {
    const auto& f = query.DimensionFilters[i];
    if (i > 0) out.append(" and ");
    if (!f.Filters.empty()) {
      out.append(dataquery::ConstructFiltersString(f));
    } else {
      // An entry without values matches every value, whatever its operator, and still keeps the
      // dimension in the request.
      out.append(f.Dimension.value_or("")).append(" eq '*'");
    }
  }
  return out;
}

void applyLegacyDimensions(std::vector<types::AzureMonitorQuery>& queries,
                           const dataquery::AzureMonitorQuery& model) {
  if (!model.AzureMonitor) return;
  // Tests the migrated list, so entries that name no dimension do not block the legacy one.
  if (!MigrateDimensionFilters(model.AzureMonitor->DimensionFilters).empty()) return;
  const auto [dimension, value] = legacyDimension(*model.AzureMonitor);
  if (dimension.empty() || value.empty() || dimension == "None") return;
  for (auto& q : queries) {
    if (!q.Dimensions.empty()) continue;
    dataquery::AzureMetricDimension d;
    d.Dimension = dimension;
    d.Operator = "eq";
    d.Filters = {value};
    q.Dimensions.push_back(std::move(d));
  }
}

}  // namespace kv::azmon::metrics
