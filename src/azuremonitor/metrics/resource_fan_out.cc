/*
 * Decides whether a metrics query over several resources must be split, rewrites its JSON document
 * into one query per resource, and runs those one after another into a single response entry. The
 * decision reads the decoded model alone, while the rewriting edits the raw document so that its
 * other members survive. That document is parsed once into a template, and each copy is assembled
 * by putting resources, region and subscription back into it. The execution step gathers the
 * frames of all copies under the original RefID and attaches their joined errors last.
 */
#include "azuremonitor/metrics/resource_fan_out.h"

#include <array>
#include <string_view>

#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/metrics/build_query.h"
#include "azuremonitor/metrics/response_errors.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kv::azmon::metrics {

namespace backend = sdk::backend;
using nlohmann::json;

namespace {

// Resource types whose metrics one request may fetch for several resources
// of one subscription and region.
constexpr std::array<std::string_view, 19> kMultiResourceNamespaces = {
    "microsoft.cache/redis",
    "microsoft.documentdb/mongoclusters",
    "microsoft.dbforpostgresql/flexibleservers",
    "microsoft.storagecache/amlfilesystems",
    "microsoft.monitor/accounts",
    "microsoft.databoxedge/databoxedgedevices",
    "microsoft.azurestackhci/clusters",
    "microsoft.dataprotection/backupvaults",
    "microsoft.networkcloud/baremetalmachines",
    "microsoft.netapp/netappaccounts/capacitypools",
    "microsoft.netapp/netappaccounts/capacitypools/volumes",
    "microsoft.network/networkwatchers/connectionmonitors",
    "microsoft.keyvault/vaults",
    "microsoft.recoveryservices/vaults",
    "microsoft.sql/servers/databases",
    "microsoft.sql/servers/elasticpools",
    "microsoft.compute/virtualmachinescalesets",
    "microsoft.compute/virtualmachines",
    "microsoft.signalrservice/webpubsub",
};

// The name is trimmed and lower-cased before an exact comparison, so table entries must be lower
// case to match at all: " Microsoft.KeyVault/vaults" is found as "microsoft.keyvault/vaults". An
// empty name is not in the table and gives false.
bool multiResourceNamespace(std::string_view ns) {
  const std::string key = base::ToLower(base::TrimSpace(ns));
  for (std::string_view entry : kMultiResourceNamespaces) {
    if (entry == key) return true;
  }
  return false;
}

// An absent or empty own value means the resource inherits the query's, so it never differs. A
// missing query-level value compares as "", so a resource with region "westeurope" under a query
// without a region does differ.
bool differs(const std::optional<std::string>& own, const std::optional<std::string>& query_level) {
  return own && !own->empty() && !base::EqualFold(*own, query_level.value_or(""));
}

// Turns "" into absent, so that a resource with an empty subscription or region keeps the query's
// value instead of overwriting it with nothing.
std::optional<std::string> nonEmpty(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

// Sets `key` in `obj`, replacing the members that the reading rules take
// for it (any letter case).
void setMember(json& obj, const std::string& key, json value) {
  // The iterator advances through erase's return value, since erasing invalidates the old one.
  // With "Region" and "region" both present and key "region", the first is dropped here and the
  // second is overwritten below, leaving one spelling.
  for (auto it = obj.begin(); it != obj.end();) {
    it = base::EqualFold(it.key(), key) && it.key() != key ? obj.erase(it) : std::next(it);
  }
  obj[key] = std::move(value);
}

// Removes every member named `key` in any letter case.
void eraseMember(json& obj, const std::string& key) {
  for (auto it = obj.begin(); it != obj.end();) it = base::EqualFold(it.key(), key) ? obj.erase(it) : std::next(it);
}

// A query read once for any number of copies: the query without its
// document, the document without "azureMonitor", and "azureMonitor" without
// "resources". A split of N resources then costs N small documents instead
// of N readings and copies of the whole one, whose resource list alone is N
// long.
struct cloneTemplate {
  // Its JSON text is empty; cloneFromTemplate fills it in for each copy.
  backend::DataQuery query;
  json doc;
  json azure_monitor;
};

// Fails when the text does not parse, when its root is not an object, or when "azureMonitor" is
// missing or not an object, so cloneFromTemplate can insert members without checking types.
Result<cloneTemplate> readCloneTemplate(const backend::DataQuery& query) {
  auto doc = base::ParseJSON(query.JSON);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("the query document is not a JSON object");

  const json* found = base::FindMember(*doc, "azureMonitor");
  if (!found || !found->is_object()) {
    return Fail(Error::New(std::string("failed to decode the azureMonitor query object: ") +
                           (found ? "found " + std::string(found->type_name()) + ", want an object"
                                  : "the query has no azureMonitor object")));
  }
  // The copy has to be made before "azureMonitor" is erased from the document below, because
  // `found` points into that document.
  cloneTemplate t{.query = query, .doc = {}, .azure_monitor = *found};
  t.query.JSON.clear();
  eraseMember(t.azure_monitor, "resources");
  eraseMember(*doc, "azureMonitor");
  t.doc = std::move(*doc);
  return t;
}

// Leaves the template untouched, so one template serves any number of calls. An absent
// subscription or region keeps whatever the document already says.
Result<backend::DataQuery> cloneFromTemplate(const cloneTemplate& t,
                                             const std::vector<dataquery::AzureMonitorResource>& resources,
                                             const std::optional<std::string>& subscription,
                                             const std::optional<std::string>& region) {
  // The resources go through the model's own encoder and are parsed back, which gives a JSON value
  // that can be placed in the tree under the member names the encoder writes.
  base::JsonWriter w;
  dataquery::json::EncodeValue(w, resources);
  auto encoded = base::ParseJSON(w.str());
  if (!encoded) return Fail(encoded.error());
  json azure_monitor = t.azure_monitor;
  // A plain assignment is enough here and for "azureMonitor" below: the template dropped both in
  // every letter case, so no second spelling can remain beside the new member.
  azure_monitor["resources"] = std::move(*encoded);
  if (region) setMember(azure_monitor, "region", *region);

  json doc = t.doc;
  doc["azureMonitor"] = std::move(azure_monitor);
  if (subscription) setMember(doc, "subscription", *subscription);

  backend::DataQuery out = t.query;
  out.JSON = base::ToJSON(doc);
  return out;
}

}  // namespace

// Checks run from cheap to costly: fewer than two resources never split, a namespace outside the
// table always does, and only then are the resources compared one by one. Two virtual machines in
// the query's own subscription and region stay together; one with another region splits the whole
// query.
bool needsResourceFanOut(const dataquery::AzureMonitorQuery& model) {
  if (!model.AzureMonitor || model.AzureMonitor->Resources.size() < 2) return false;
  const dataquery::AzureMetricQuery& metric = *model.AzureMonitor;
  if (!multiResourceNamespace(metric.MetricNamespace.value_or(""))) return true;
  for (const auto& r : metric.Resources) {
    if (differs(r.Subscription, model.Subscription) || differs(r.Region, metric.Region)) return true;
  }
  return false;
}

// With at most one resource the query is returned untouched and its document is not even parsed.
// Otherwise any failure fails the whole split, so callers never get a partial list.
Result<std::vector<backend::DataQuery>> fanOutByResource(const parsedQuery& parsed) {
  std::vector<backend::DataQuery> out;
  if (!parsed.model.AzureMonitor || parsed.model.AzureMonitor->Resources.size() <= 1) {
    out.push_back(parsed.query);
    return out;
  }
  auto t = readCloneTemplate(parsed.query);
  if (!t) return Fail(t.error());
  out.reserve(parsed.model.AzureMonitor->Resources.size());
  for (const auto& r : parsed.model.AzureMonitor->Resources) {
    auto copy = cloneFromTemplate(*t, {r}, nonEmpty(r.Subscription), nonEmpty(r.Region));
    if (!copy) return Fail(copy.error());
    out.push_back(std::move(*copy));
  }
  return out;
}

Result<backend::DataQuery> cloneQueryWithResources(const backend::DataQuery& query,
                                                   const std::vector<dataquery::AzureMonitorResource>& resources,
                                                   const std::optional<std::string>& subscription,
                                                   const std::optional<std::string>& region) {
  auto t = readCloneTemplate(query);
  if (!t) return Fail(t.error());
  return cloneFromTemplate(*t, resources, subscription, region);
}

// A failed split is the only error that ends the work early. After it, each sub-query succeeds or
// fails on its own, so with three resources and one failure the entry holds the frames of two
// together with the error of the third.
void AzureMonitorDatasource::executeFannedOutQuery(const Context& ctx, const backend::DataQuery& query,
                                                   const dataquery::AzureMonitorQuery& model,
                                                   const DatasourceInfo& dsInfo,
                                                   const sdk::httpclient::ClientPtr& client, const std::string& url,
                                                   backend::QueryDataResponse& resp) {
  auto split = fanOutByResource(parsedQuery{query, model});
  if (!split) {
    resp.Responses[query.RefID] = backend::ErrorResponseWithErrorSource(split.error());
    return;
  }
  Logger.Debug("split query by resource",
               {"refID", query.RefID, "numSubQueries", static_cast<long long>(split->size())});
  std::vector<Error> errs;
  for (size_t i = 0; i < split->size(); ++i) {
    const auto sub_query = static_cast<long long>(i);
    auto built = buildQuery((*split)[i], dsInfo);
    if (!built) {
      Logger.Debug("buildQuery error", {"refID", query.RefID, "subQuery", sub_query, "err", built.error().Message()});
      errs.push_back(built.error());
      // Moving on lets the remaining resources still be answered; the error is kept for the end.
      continue;
    }
    Logger.Debug("executing sub-query", {"refID", query.RefID, "subQuery", sub_query, "url", built->URL});
    auto answer = executeQuery(ctx, *built, dsInfo, client, url);
    if (!answer) {
      Logger.Debug("executeQuery error",
                   {"refID", query.RefID, "subQuery", sub_query, "err", answer.error().Message()});
      errs.push_back(answer.error());
      continue;
    }
    Logger.Debug("sub-query result", {"refID", query.RefID, "subQuery", sub_query, "numFrames",
                                      static_cast<long long>(answer->Frames.size())});
    auto& frames = resp.Responses[query.RefID].Frames;
    for (auto& f : answer->Frames) frames.push_back(std::move(f));
  }
  // Attached once after the loop, so the entry gets one error covering every failed sub-query
  // instead of only the first, which attachErr would otherwise keep.
  if (!errs.empty()) attachErr(resp, query.RefID, joinErrors(errs));
}

}  // namespace kv::azmon::metrics
