/*
 * Builds the resource-manager metrics request for one data query. The overloads of buildQuery
 * funnel into the one that takes a decoded model: it brings old query forms up to date, derives
 * the path and resource map, composes the filter, and has getParams produce the URL parameters.
 * The model belongs to that call and is used up piece by piece, so the order of steps matters: a
 * text must be read before the step that moves it away. A single resource is addressed by its own
 * path, several through a filter.
 */
#include "azuremonitor/metrics/build_query.h"

#include <chrono>

#include "azuremonitor/metrics/dimension_filters.h"
#include "azuremonitor/metrics/time_grain.h"
#include "azuremonitor/metrics/url_builder.h"
#include "base/format.h"

namespace kv::azmon::metrics {

namespace {

constexpr std::string_view kMetricsPathSuffix = "/providers/microsoft.insights/metrics";

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Result<types::QueryParams> getParams(
    dataquery::AzureMetricQuery& metric_query, const sdk::backend::DataQuery& query) {
  // Taken out of the model even when it is "auto"; without a time grain no interval parameter is
  // added.
  std::optional<std::string> time_grain = std::move(metric_query.TimeGrain);
  if (time_grain == "auto") {
    const int64_t interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(query.Interval).count();
    // "auto" is replaced by a grain picked from the query interval, in whole milliseconds, and the
    // grains the metric allows.
    auto grain = SetAutoTimeGrain(interval_ms, metric_query.AllowedTimeGrainsMs);
    if (!grain) return std::unexpected(grain.error());
    time_grain = std::move(*grain);
  }

  // Added in name order, each goes straight to the end of the list.
  types::QueryParams params;
  // Eight parameters can be added here, and buildQuery may add "$filter" as the ninth.
  params.Reserve(9);  // every parameter below, and the filter
  auto put = [&params](std::string_view name, std::string value) { params.Add(name, std::move(value)); };
  if (metric_query.Aggregation) put("aggregation", std::move(*metric_query.Aggregation));
  put("api-version", std::string(kMetricsAPIVersion));
  if (time_grain) put("interval", std::move(*time_grain));
  if (metric_query.MetricName) put("metricnames", std::move(*metric_query.MetricName));
  // A custom namespace replaces the metric namespace, and an empty one counts as not given. The
  // metric namespace itself is sent even when empty, as long as it is present.
  if (nonEmpty(metric_query.CustomNamespace)) {
    put("metricnamespace", std::move(*metric_query.CustomNamespace));
  } else if (metric_query.MetricNamespace) {
    put("metricnamespace", std::move(*metric_query.MetricNamespace));
  }
  if (nonEmpty(metric_query.Region)) put("region", std::move(*metric_query.Region));
  std::string timespan;
  timespan.reserve(48);
  base::AppendRFC3339UTC(timespan, query.TimeRange.From);
  timespan.push_back('/');
  base::AppendRFC3339UTC(timespan, query.TimeRange.To);
  put("timespan", std::move(timespan));
  if (nonEmpty(metric_query.Top)) put("top", std::move(*metric_query.Top));
  return params;
}

Result<types::AzureMonitorQuery> buildQuery(const sdk::backend::DataQuery& query,
                                            std::string_view default_subscription) {
  auto decoded = dataquery::DecodeAzureMonitorQuery(query.JSON);
  if (!decoded) {
    return Fail(Error::Wrap("failed to decode the Azure Monitor query object from JSON", decoded.error()));
  }
  // The decoded model is not needed here any more, so it is handed over for the next overload to
  // take apart.
  return buildQuery(query, std::move(*decoded), default_subscription);
}

Result<types::AzureMonitorQuery> buildQuery(const sdk::backend::DataQuery& query,
                                            dataquery::AzureMonitorQuery model,
                                            std::string_view default_subscription) {
  if (!model.AzureMonitor) {
    return Fail(Error::WithSource(
        ErrorSource::kDownstream,
        Error::New("query " + query.RefID + ": the Azure Monitor metrics query has no azureMonitor object")));
  }
  dataquery::AzureMetricQuery& metric = *model.AzureMonitor;

  // Older editors stored the resource type as the metric definition.
  if (nonEmpty(metric.MetricDefinition) && metric.MetricNamespace && metric.MetricNamespace->empty()) {
    // Done before the URL builder and getParams read the namespace. Only a namespace that is
    // present but empty is replaced; an absent one stays absent.
    metric.MetricNamespace = metric.MetricDefinition;
  }
  // Must precede buildDimensionFilterString, which looks at the value list only: an entry holding
  // just the single value "a" would otherwise come out as "eq '*'".
  metric.DimensionFilters = MigrateDimensionFilters(std::move(metric.DimensionFilters));

  // Queries without a resource list may still name one resource in the group and name fields of
  // the query itself. With neither, the query takes the branch for several resources and its
  // resource map stays empty.
  const bool single = metric.Resources.size() == 1 ||
                      (metric.Resources.empty() && (nonEmpty(metric.ResourceGroup) || nonEmpty(metric.ResourceName)));

  std::map<std::string, dataquery::AzureMonitorResource> resources;
  std::string resource_filter;
  std::string path;
  if (single) {
    // References, not copies, to whichever place holds the names, so that they can be moved out
    // below.
    auto& group = metric.Resources.empty() ? metric.ResourceGroup : metric.Resources[0].ResourceGroup;
    auto& name = metric.Resources.empty() ? metric.ResourceName : metric.Resources[0].ResourceName;
    UrlBuilder ub{.ResourceURI = metric.ResourceUri,
                  .DefaultSubscription = default_subscription,
                  .Subscription = model.Subscription,
                  .ResourceGroup = group,
                  .MetricNamespace = metric.MetricNamespace,
                  .ResourceName = name};
    auto uri = ub.BuildResourceURI(kMetricsPathSuffix.size());
    if (!uri) return std::unexpected(uri.error());
    // Nothing below reads the model's resource names: they move on.
    resources[base::ToLower(*uri)] =
        dataquery::AzureMonitorResource{.ResourceGroup = std::move(group), .ResourceName = std::move(name)};
    // Moved only after the lower-case map key was made from it. The path keeps the URI's own case.
    path = std::move(*uri);
    path.append(kMetricsPathSuffix);
  } else {
    if (model.Subscription) path.append("/subscriptions/").append(*model.Subscription).append(kMetricsPathSuffix);
    for (auto& r : metric.Resources) {
      UrlBuilder ub{.DefaultSubscription = default_subscription,
                    .Subscription = model.Subscription,
                    .ResourceGroup = r.ResourceGroup,
                    .MetricNamespace = metric.MetricNamespace,
                    .ResourceName = r.ResourceName};
      auto uri = ub.BuildResourceURI();
      if (!uri) return std::unexpected(uri.error());
      // The entry moves only after its names went into the URI. URIs that differ only in case
      // share one map entry, and the later resource replaces the earlier.
      resources[base::ToLower(*uri)] = std::move(r);
      // Two resources give "Microsoft.ResourceId eq 'A' or Microsoft.ResourceId eq 'B'".
      if (!resource_filter.empty()) resource_filter.append(" or ");
      resource_filter.append("Microsoft.ResourceId eq '").append(*uri).append("'");
    }
  }

  auto dimension_filter = buildDimensionFilterString(metric);
  if (!dimension_filter) return std::unexpected(dimension_filter.error());

  std::string filter;
  if (!resource_filter.empty() && !dimension_filter->empty()) {
    // The parentheses hold the "or" chain together; without them the dimension filter could bind
    // to the last resource alone.
    filter = "(" + resource_filter + ") and (" + *dimension_filter + ")";
  } else if (!resource_filter.empty()) {
    filter = resource_filter;
  } else {
    filter = std::move(*dimension_filter);
  }

  // Last to read the model's texts: it takes those it needs.
  auto params = getParams(metric, query);
  if (!params) return std::unexpected(params.error());

  types::AzureMonitorQuery out;
  out.URL = std::move(path);
  // Encoded before the parameters move to the result and before "$filter" is added, so Target does
  // not contain the filter.
  out.Target = params->Encode();
  out.Params = std::move(*params);
  out.RefID = query.RefID;
  // The model is this call's own: its texts move on rather than copy.
  out.Alias = std::move(metric.Alias).value_or("");
  out.TimeRange = query.TimeRange;
  // Moved only now because the filter expression above was made from these entries.
  // dimensionFilterKey later reads them from the built query.
  out.Dimensions = std::move(metric.DimensionFilters);
  out.Resources = std::move(resources);
  // Left empty when the model names no subscription, even if the default one went into the URIs;
  // buildQueriesForBatch fills such gaps.
  out.Subscription = std::move(model.Subscription).value_or("");
  if (!filter.empty()) {
    // One resource: the filter travels in the URL. Several: in the request body.
    if (single) {
      out.Params.Add("$filter", std::move(filter));
    } else {
      out.BodyFilter = std::move(filter);
    }
  }
  return out;
}

Result<types::AzureMonitorQuery> buildQuery(const sdk::backend::DataQuery& query,
                                            const types::DatasourceInfo& datasource) {
  // The explicit view selects the overload that decodes the JSON.
  return buildQuery(query, std::string_view(datasource.Settings.SubscriptionId));
}

}  // namespace kv::azmon::metrics
