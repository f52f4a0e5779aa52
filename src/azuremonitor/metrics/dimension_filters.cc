/*
 * Brings old single-value dimension filters into the list form and writes the filter expression.
 * Two old forms exist: a single value inside a list entry, folded in by MigrateDimensionFilters,
 * and one dimension with its value on the query itself, which counts only when the list does not
 * take its place.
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
    std::vector<dataquery::AzureMetricDimension> filters) {
  // In place: the entries kept move down over those dropped.
  size_t kept = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    dataquery::AzureMetricDimension& f = filters[i];
    if (!f.Dimension) continue;
    // Value "a" with list (b) gives (b, a); a value already in the list is not added twice.
    if (f.Filter && *f.Filter != "*" && std::find(f.Filters.begin(), f.Filters.end(), *f.Filter) == f.Filters.end()) {
      f.Filters.push_back(std::move(*f.Filter));
    }
    // Cleared even when the value was not added, so a second migration changes nothing.
    f.Filter.reset();
    // Skipped while nothing has been dropped, as an entry would be moved onto itself.
    if (kept != i) filters[kept] = std::move(f);
    ++kept;
  }
  filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(kept), filters.end());
  return filters;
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
    // Counted per lower-case name across entries: "Tier" and "tier" with one "sw" value each add
    // up to 2 and fail.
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
      // No values means every value of the dimension.
      out.append(f.Dimension.value_or("")).append(" eq '*'");
    }
  }
  return out;
}

void applyLegacyDimensions(std::vector<types::AzureMonitorQuery>& queries,
                           const dataquery::AzureMonitorQuery& model) {
  if (!model.AzureMonitor) return;
  // Any named dimension filter takes the place of the legacy one.
  const auto& filters = model.AzureMonitor->DimensionFilters;
  if (std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.Dimension.has_value(); })) return;
  const auto [dimension, value] = legacyDimension(*model.AzureMonitor);
  if (dimension.empty() || value.empty() || dimension == "None") return;
  for (auto& q : queries) {
    // Dimensions already on a built query are kept.
    if (!q.Dimensions.empty()) continue;
    dataquery::AzureMetricDimension d;
    d.Dimension = dimension;
    d.Operator = "eq";
    // Written in the list form, which dimensionFilterKey reads. This has to run before grouping if
    // the old value is to reach the batch key.
    d.Filters = {value};
    q.Dimensions.push_back(std::move(d));
  }
}

}  // namespace kv::azmon::metrics
