/*
 * Probes the datasource's three Azure services one after another and folds the outcomes into one
 * health result. The metrics probe runs first because it also settles which subscription the logs
 * and Resource Graph probes use. Each probe looks up its route and client in the datasource
 * record, sends its requests through a shared helper that marks failed sends, and turns every
 * failure into an outcome with a message, so a failing probe doesn't stop the next one. The
 * combining step then picks one status by precedence and, unless all three succeeded, lists every
 * message in the details.
 */
#include "azuremonitor/health_check.h"

#include <utility>

#include "azuremonitor/resourcegraph/request.h"
#include "azuremonitor/route_names.h"
#include "azuremonitor/utils/subscriptions.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/url_values.h"

namespace kv::azmon {

namespace {

namespace http = sdk::httpclient;
using sdk::backend::CheckHealthResult;
using sdk::backend::HealthStatus;

constexpr char kWorkspacesAPIVersion[] = "2017-04-26-preview";
constexpr char kLogsHealthQuery[] = "AzureActivity | limit 1";
constexpr char kResourceGraphHealthQuery[] = "Resources | project id | limit 1";

// A single shared error value, so that the logs check can recognise it with Is and report
// "unknown" instead of an error.
const Error& errNoDefaultWorkspace() {
  static const Error e = Error::New("no default workspace found");
  return e;
}

// The service's client and route URL (without a trailing slash).
struct Endpoint {
  std::string url;
  http::ClientPtr client;
};

// Needs the route, the service entry and a non-null client under the same name. Callers may
// therefore use the returned client without checking it again.
Result<Endpoint> endpoint(const DatasourceInfo& dsInfo, const char* name) {
  auto route = dsInfo.Routes.find(name);
  auto service = dsInfo.Services.find(name);
  if (route == dsInfo.Routes.end() || service == dsInfo.Services.end() || !service->second.HTTPClient) {
    return Fail(std::string("missing service for ") + name);
  }
  // The paths appended by the checks begin with "/", so a trailing slash kept here would be
  // doubled.
  return Endpoint{std::string(base::TrimTrailingSlashes(route->second.URL)), service->second.HTTPClient};
}

// Sends `req`; a failed send carries the health-check marker.
Result<http::Response> send(const Context& ctx, const http::ClientPtr& client, http::Request req) {
  Result<http::Response> resp = client->Do(ctx, std::move(req));
  // The marker becomes the cause, while the send error survives only as text in the message. A
  // caller can therefore test for a failed send with Is, but can't match the underlying error.
  if (!resp) return Fail(Error::WithCause(ErrHealthCheckFailed().Message() + ": " + resp.error().Message(),
                                          ErrHealthCheckFailed()));
  return resp;
}

http::Request jsonPost(std::string url, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

// The text of an error answer, or the failure of reading it.
std::string bodyText(const http::Response& resp) {
  auto body = resp.ReadBody();
  return body ? std::string(*body) : body.error().Message();
}

}  // namespace

// Separates three cases: a missing, null or empty list is the "no default workspace" error; a
// first entry without properties or customerId succeeds with an empty ID; a member of the wrong
// JSON type fails with its own message. Only the first entry is examined.
Result<std::string> firstWorkspaceID(const sdk::httpclient::Response& resp) {
  auto body = resp.ReadBody();
  if (!body) return Fail(body.error());
  auto doc = base::ParseJSON(*body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) return Fail("workspaces answer is not a JSON object");
  const nlohmann::json* value = base::FindMember(*doc, "value");
  if (!value || value->is_null()) return Fail(errNoDefaultWorkspace());
  if (!value->is_array()) return Fail("workspaces answer member \"value\" is not a list");
  if (value->empty()) return Fail(errNoDefaultWorkspace());
  const nlohmann::json& first = value->front();
  if (!first.is_object() && !first.is_null()) return Fail("workspaces answer holds an entry that is not a JSON object");
  const nlohmann::json* props = base::FindMember(first, "properties");
  if (!props || props->is_null()) return std::string();
  if (!props->is_object()) return Fail("workspace member \"properties\" is not a JSON object");
  const nlohmann::json* id = base::FindMember(*props, "customerId");
  if (!id || id->is_null()) return std::string();
  if (!id->is_string()) return Fail("workspace member \"customerId\" is not text");
  return id->get<std::string>();
}

const Error& ErrHealthCheckFailed() {
  static const Error e = Error::New("health check failed");
  return e;
}

// Fills in the configured subscription before anything can fail, so the later checks still get it
// when this one returns early.
HealthOutcome checkAzureMonitorMetricsHealth(const Context& ctx, const DatasourceInfo& dsInfo,
                                             std::string* subscription) {
  constexpr char kFailed[] = "Error connecting to Azure Monitor endpoint: ";
  *subscription = dsInfo.Settings.SubscriptionId;
  Result<Endpoint> ep = endpoint(dsInfo, kAzureMonitor);
  if (!ep) return {ep.error().Message(), HealthStatus::kError};
  http::Request req;
  req.url = ep->url + "/subscriptions?api-version=" + utils::kSubscriptionsApiVersion;
  Result<http::Response> resp = send(ctx, ep->client, std::move(req));
  if (!resp) return {kFailed + resp.error().Message(), HealthStatus::kError};
  if (resp->status != 200) return {kFailed + bodyText(*resp), HealthStatus::kError};

  // The lookup with at() can't throw here, because endpoint() has already found this service
  // entry.
  Result<std::vector<std::string>> ids = utils::ParseSubscriptions(*resp, dsInfo.Services.at(kAzureMonitor).Logger);
  if (!ids) return {ids.error().Message(), HealthStatus::kError};
  // A configured subscription wins over the listed ones. With none configured and "a", "b" listed,
  // the result is "a"; with an empty list it stays empty and the check still succeeds.
  if (subscription->empty() && !ids->empty()) *subscription = ids->front();
  return {"Successfully connected to Azure Monitor endpoint.", HealthStatus::kOk};
}

HealthOutcome checkAzureLogAnalyticsHealth(const Context& ctx, const DatasourceInfo& dsInfo,
                                           const std::string& subscription) {
  constexpr char kFailed[] = "Error connecting to Azure Log Analytics endpoint: ";
  // Two dependent requests run as one step, so that failures of either are classified in one place
  // below. A returned response is always that of the query, never that of the workspace listing.
  auto run = [&]() -> Result<http::Response> {
    // Workspaces are listed through the resource manager, hence the Azure Monitor route and
    // client; only the query itself goes to the Log Analytics endpoint.
    Result<Endpoint> arm = endpoint(dsInfo, kAzureMonitor);
    if (!arm) return Fail(arm.error());
    http::Request list;
    list.url = arm->url + "/subscriptions/" + base::PathSegment(subscription) +
               "/providers/Microsoft.OperationalInsights/workspaces?api-version=" + kWorkspacesAPIVersion;
    Result<http::Response> workspaces = send(ctx, arm->client, std::move(list));
    if (!workspaces) return Fail(workspaces.error());
    Result<std::string> workspace = firstWorkspaceID(*workspaces);
    if (!workspace) return Fail(workspace.error());

    Result<Endpoint> logs = endpoint(dsInfo, kAzureLogAnalytics);
    if (!logs) return Fail(logs.error());
    base::JsonWriter body;
    body.BeginObject().Key("query").String(kLogsHealthQuery).EndObject();
    return send(ctx, logs->client,
                jsonPost(logs->url + "/v1/workspaces/" + base::PathSegment(*workspace) + "/query", body.Take()));
  };

  Result<http::Response> resp = run();
  if (!resp) {
    const Error& err = resp.error();
    // No workspace and an unreachable service both count as unknown, not as an error. What
    // remains, such as a missing service or a malformed listing, is an error and keeps its message
    // without the endpoint prefix.
    if (Is(err, errNoDefaultWorkspace())) return {"No Log Analytics workspaces found.", HealthStatus::kUnknown};
    if (Is(err, ErrHealthCheckFailed())) return {kFailed + err.Message(), HealthStatus::kUnknown};
    return {err.Message(), HealthStatus::kError};
  }
  if (resp->status == 200) return {"Successfully connected to Azure Log Analytics endpoint.", HealthStatus::kOk};
  return {kFailed + bodyText(*resp), HealthStatus::kError};
}

// Unlike the logs check, a failed send here is reported as an error rather than unknown.
HealthOutcome checkAzureResourceGraphHealth(const Context& ctx, const DatasourceInfo& dsInfo,
                                            const std::string& subscription) {
  constexpr char kFailed[] = "Error connecting to Azure Resource Graph endpoint: ";
  Result<Endpoint> ep = endpoint(dsInfo, kAzureResourceGraph);
  if (!ep) return {ep.error().Message(), HealthStatus::kError};
  base::JsonWriter body;
  body.BeginObject().Key("query").String(kResourceGraphHealthQuery);
  body.Key("subscriptions").BeginArray().String(subscription).EndArray().EndObject();
  Result<http::Response> resp =
      send(ctx, ep->client,
           jsonPost(ep->url + resourcegraph::kArgQueryProviderName + "?api-version=" + resourcegraph::kArgAPIVersion,
                    body.Take()));
  if (!resp) return {kFailed + resp.error().Message(), HealthStatus::kError};
  if (resp->status == 200) return {"Successfully connected to Azure Resource Graph endpoint.", HealthStatus::kOk};
  return {kFailed + bodyText(*resp), HealthStatus::kError};
}

// The text holds line breaks between its numbered parts, which JSON strings must carry escaped, so
// it can't be pasted in as it is.
std::string healthDetails(const std::string& text) {
  std::string out = "{\"verboseMessage\": ";
  base::AppendJSONString(out, text);
  out += " }";
  return out;
}

CheckHealthResult CheckHealth(const Context& ctx, const DatasourceInfo& dsInfo) {
  std::string subscription;
  const HealthOutcome metrics = checkAzureMonitorMetricsHealth(ctx, dsInfo, &subscription);
  const HealthOutcome logs = checkAzureLogAnalyticsHealth(ctx, dsInfo, subscription);
  const HealthOutcome graph = checkAzureResourceGraphHealth(ctx, dsInfo, subscription);

  // Resource Graph's failure takes precedence, then that of the logs, and the metrics status
  // stands only when both others are fine. For example, metrics in error with logs unknown and
  // graph OK gives unknown. The result is OK only if all three are.
  HealthStatus status = metrics.Status;
  if (graph.Status != HealthStatus::kOk) {
    status = graph.Status;
  } else if (logs.Status != HealthStatus::kOk) {
    status = logs.Status;
  }
  if (status == HealthStatus::kOk) {
    return {.Status = status, .Message = "Successfully connected to all Azure Monitor endpoints."};
  }
  // All three messages are listed, successes included, so the numbering stays fixed: 1 is metrics,
  // 2 is logs, 3 is Resource Graph.
  const std::string text = "1. " + metrics.Message + "\n2. " + logs.Message + "\n3. " + graph.Message;
  return {.Status = status,
          .Message = "One or more health checks failed. See details below.",
          .JSONDetails = healthDetails(text)};
}

}  // namespace kv::azmon
