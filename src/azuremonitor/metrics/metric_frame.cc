/*
 * Turns the columns of one decoded metric series into a finished two-column frame. A caller first
 * has SeriesResources work out which resource the series belongs to, builds the portal link from
 * that ID and name, and passes both to buildMetricFrame with the columns. The overload that takes
 * a series record fills fresh columns from its points and then goes through the same path. Columns
 * and labels are moved along rather than copied, so a series is used up by its frame unless it was
 * cloned first.
 */
#include "azuremonitor/metrics/metric_frame.h"

#include "azuremonitor/metrics/legend.h"
#include "azuremonitor/metrics/portal_link.h"
#include "azuremonitor/metrics/resource_name.h"
#include "azuremonitor/metrics/units.h"

namespace kv::azmon::metrics {

namespace data = sdk::data;

namespace {

// Kept as texts: looking a label up by a C string builds a text each time.
const std::string kResourceIDLabel = "microsoft.resourceid";
const std::string kResourceIDLabelAzure = "Microsoft.ResourceId";
const std::string kResourceNameLabel = "resourceName";

// Creates the config on first use, so callers can set a field without checking for null.
data::FieldConfig& configOf(data::Field& f) {
  if (!f.Config) f.Config = std::make_shared<data::FieldConfig>();
  return *f.Config;
}

// Every frame configures both of its columns: their settings share one
// allocation (each column's pointer keeps the pair alive).
struct ConfigPair {
  data::FieldConfig time;
  data::FieldConfig value;
};

// All or nothing: if either column already has a config, both are left alone, and configOf later
// creates whichever is missing.
void giveConfigs(data::Field& time, data::Field& value) {
  if (time.Config || value.Config) return;
  auto pair = std::make_shared<ConfigPair>();
  // Taken while `pair` still owns the allocation, since the last statement moves from it.
  data::FieldConfig* value_config = &pair->value;
  time.Config = std::shared_ptr<data::FieldConfig>(pair, &pair->time);
  value.Config = std::shared_ptr<data::FieldConfig>(std::move(pair), value_config);
}

}  // namespace

SeriesColumns::SeriesColumns()
    : Time(std::make_shared<data::Field>("Time", std::nullopt, data::Vector(data::FieldType::kTime))),
      Value(std::make_shared<data::Field>("", std::nullopt, data::Vector(data::FieldType::kNullableFloat64))) {}

SeriesColumns SeriesColumns::Clone() const {
  SeriesColumns out;
  out.Labels = Labels;
  // A null column stays null instead of keeping the constructor's empty one, so buildMetricFrame
  // still rejects the copy.
  out.Time = Time ? std::make_shared<data::Field>(*Time) : nullptr;
  out.Value = Value ? std::make_shared<data::Field>(*Value) : nullptr;
  return out;
}

std::string_view aggregationMember(const types::AzureMonitorQuery& query) {
  // The match is exact, including case: "average" in lower case falls through to "count".
  const std::string_view agg = query.Params.Get("aggregation");
  if (agg == "Average") return "average";
  if (agg == "Total") return "total";
  if (agg == "Maximum") return "maximum";
  if (agg == "Minimum") return "minimum";
  return "count";
}

std::pair<std::string, std::string> seriesResource(const types::AzureMonitorQuery& query,
                                                   const data::Labels& labels) {
  // The views returned by Of may point into this local object, so both are copied into strings
  // before it goes away.
  SeriesResources resources(query);
  const auto [id, name] = resources.Of(labels);
  return {std::string(id), std::string(name)};
}

std::pair<std::string_view, std::string_view> SeriesResources::Of(const data::Labels& labels, bool* same) {
  const std::string* resource_id = nullptr;
  // This spelling wins when both are present. If its text then has no "/", the other spelling is
  // not tried and the query's path decides.
  if (auto it = labels.find(kResourceIDLabel); it != labels.end()) {
    resource_id = &it->second;
  } else if (auto az = labels.find(kResourceIDLabelAzure); az != labels.end()) {
    resource_id = &az->second;
  }
  // An ID with fewer than two "/"-separated parts names no resource: the
  // single-resource request's own path does.
  if (!resource_id || resource_id->find('/') == std::string::npos) {
    if (!own_) {
      const MetricsPathParts parts = splitMetricsPath(query_.URL);
      // The ID is a view into the query's URL, so that text must not change while this object is
      // in use; the name is an owned copy.
      own_.emplace(std::string_view(query_.URL).substr(0, parts.suffix_at), std::string(parts.resource_name));
    }
    if (same) *same = last_ == Last::kOwn;
    last_ = Last::kOwn;
    return {own_->first, own_->second};
  }
  // Comparing the text alone is not enough. For the sequence A, path's resource, A, the third call
  // finds A still stored but must report a change, because the call before it handed out the
  // path's resource.
  const bool unchanged = last_ == Last::kLabelled && labelled_.first == *resource_id;
  if (!unchanged) {
    const size_t slash = resource_id->rfind('/');
    labelled_.first.assign(*resource_id);
    // A slash is certain to exist here, as IDs without one returned above. "/a/b/vm1" gives "vm1",
    // and an ID ending in "/" gives an empty name.
    labelled_.second.assign(*resource_id, slash + 1);
  }
  if (same) *same = unchanged;
  last_ = Last::kLabelled;
  return labelled_;
}

data::DataLink portalLink(const types::AzureMonitorQuery& query, std::string_view portal_url,
                          std::string_view resource_id, std::string_view resource_name) {
  return data::DataLink{.Title = "View query in Azure Portal",
                        .TargetBlank = true,
                        .URL = getQueryUrl(query, portal_url, resource_id, resource_name)};
}

Result<std::shared_ptr<data::Frame>> buildMetricFrame(const types::AzureMonitorQuery& query, SeriesColumns series,
                                                      std::string_view metric_name, std::string_view unit,
                                                      std::string_view resource_id, std::string_view resource_name,
                                                      const types::AzureMonitorResponse& response,
                                                      std::string_view subscription_name,
                                                      data::DataLink link) {
  if (!series.Time || !series.Value || series.Time->Len() != series.Value->Len()) {
    return Fail("metric series of query " + query.RefID + " has time and value columns of different lengths");
  }
  data::Labels labels = std::move(series.Labels);
  // The resource ID label's entry, when there is one, becomes the resource
  // name's: the name is the ID's last part, so its text fits in place.
  auto id_entry = labels.extract(kResourceIDLabel);
  // Both spellings are taken out, so neither reaches the frame; the lower-case entry is kept when
  // both exist.
  if (auto azure_entry = labels.extract(kResourceIDLabelAzure); !id_entry) id_entry = std::move(azure_entry);
  // An existing resourceName label is overwritten, because inserting under a key already present
  // would leave its old value.
  if (auto named = labels.find(kResourceNameLabel); named != labels.end()) {
    named->second.assign(resource_name);
  } else if (id_entry) {
    id_entry.key().assign(kResourceNameLabel);
    // The legend below still reads resource_id, so the caller's views must not point into this
    // label's text, which is overwritten here.
    id_entry.mapped().assign(resource_name);
    labels.insert(std::move(id_entry));
  } else {
    labels.emplace(kResourceNameLabel, resource_name);
  }

  data::Field& value = *series.Value;
  value.Name = std::string(metric_name);
  // Must come before the first configOf call: once a column has a config of its own, the shared
  // pair is no longer made.
  giveConfigs(*series.Time, value);
  if (auto display = toDisplayUnit(unit)) configOf(value).Unit = std::move(*display);
  if (!query.Alias.empty()) {
    // The legend sees the labels with resourceName already set, and has to be built before they
    // are moved into the column.
    configOf(value).DisplayName =
        formatAzureMonitorLegendKey(query, resource_id, response, labels, subscription_name);
  }
  value.Labels = std::move(labels);

  configOf(*series.Time).Links.push_back(link);
  configOf(value).Links.push_back(std::move(link));

  auto frame = data::NewFrame("", std::move(series.Time), std::move(series.Value));
  frame->RefID = query.RefID;
  // Made in place: the record is large and moving it costs as much as filling it.
  auto meta = std::make_shared<data::FrameMeta>();
  meta->Type = data::kFrameTypeTimeSeriesMulti;
  meta->TypeVersion = {0, 1};
  frame->SetMeta(std::move(meta));
  return frame;
}

Result<std::shared_ptr<data::Frame>> buildMetricFrame(const types::AzureMonitorQuery& query,
                                                      const types::AzureMetricTimeseries& series, data::Labels labels,
                                                      std::string_view metric_name, std::string_view unit,
                                                      std::string_view resource_id, std::string_view resource_name,
                                                      const types::AzureMonitorResponse& response,
                                                      std::string_view subscription_name,
                                                      std::string_view portal_url) {
  SeriesColumns columns;
  columns.Labels = std::move(labels);
  // Worked out once, as the aggregation is the same for all points of the series.
  const std::string_view member = aggregationMember(query);
  auto times = columns.Time->Appender<data::Time>();
  auto values = columns.Value->Appender<double>();
  times.Reserve(series.Data.size());
  values.Reserve(series.Data.size());
  for (const auto& point : series.Data) {
    times.Append(point.TimeStamp);
    const std::optional<double>& v = member == "average" ? point.Average
                                     : member == "total" ? point.Total
                                     : member == "maximum" ? point.Maximum
                                     : member == "minimum" ? point.Minimum
                                                           : point.Count;
    // A point without the wanted value still gets a row, holding null. For "Total", points with
    // totals 5, unset and 7 become 5, null, 7, which keeps both columns the same length, as the
    // other overload requires.
    if (v) values.Append(*v); else values.AppendNull();
  }
  return buildMetricFrame(query, std::move(columns), metric_name, unit, resource_id, resource_name, response,
                          subscription_name, portalLink(query, portal_url, resource_id, resource_name));
}

}  // namespace kv::azmon::metrics
