/*
 * Runs queries by building each one, posting it as JSON to the service at `url` and turning the
 * answer into that query's response. ExecuteTimeSeriesQuery drives the path: buildQuery picks a
 * builder by query type, then executeQuery checks the query, has createRequest write the HTTP
 * request, sends it, decodes the body and passes the primary table to answerLogsQuery. Requests
 * from the editor take a separate path through ResourceRequest. The methods change no member; what
 * they share is the logger and the options given at construction.
 */
#include "azuremonitor/loganalytics/azure_log_analytics_datasource.h"

#include <chrono>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/loganalytics/build_query.h"
#include "azuremonitor/loganalytics/metadata_endpoint.h"
#include "azuremonitor/loganalytics/usage_estimate.h"
#include "azuremonitor/loganalytics/response.h"
#include "azuremonitor/utils/error_source.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/middlewares.h"
#include "sdk/log/context_logger.h"
#include "sdk/tracing/tracer.h"

namespace kv::azmon::loganalytics {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

// Read in executeQuery and passed on as LogLimitDisabled.
constexpr char kDisableLogLimitToggle[] = "azureMonitorDisableLogLimit";
// Gates trace exemplar queries in buildQuery, whose refusal message spells out the same name;
// change both together.
constexpr char kExemplarsToggle[] = "azureMonitorPrometheusExemplars";

Error downstream(std::string message) {
  return Error::WithSource(ErrorSource::kDownstream, Error::New(std::move(message)));
}

// `context: cause`, marked "plugin" when the cause is the plugin's and
// "downstream" otherwise.
Error wrapKeepingSource(std::string_view context, const Error& cause) {
  // The source is read from the cause but set on the wrapper, so the outermost error carries it.
  const Error wrapped = Error::Wrap(context, cause);
  const bool plugin = SourceInChain(cause) == ErrorSource::kPlugin;
  return Error::WithSource(plugin ? ErrorSource::kPlugin : ErrorSource::kDownstream, wrapped);
}

// The toggles come from the configuration carried by the context, so the answer can differ from
// one call to the next.
bool toggleEnabled(const Context& ctx, const std::string& name) {
  return sdk::config::KorvaneConfigFromContext(ctx).GetFeatureToggles().IsEnabled(name);
}

// Datasources whose Log Analytics credentials were once separate must be
// updated before their logs queries run.
Status checkCredentialsSetting(const DatasourceInfo& dsInfo) {
  // Without the key there is nothing to object to and the check passes.
  auto it = dsInfo.JSONData.find("azureLogAnalyticsSameAs");
  if (it == dsInfo.JSONData.end()) return {};
  // Stays empty for anything that is not a recognised boolean, which keeps "unknown value" apart
  // from an explicit false.
  std::optional<bool> same;
  if (it->is_boolean()) {
    same = it->get<bool>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // Only these exact spellings count: "True" is accepted, while "tRUE" or "yes" leaves `same`
    // empty and ends in the "unknown value" error, as does a JSON number or null.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") same = true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") same = false;
  }
  if (!same) {
    return Fail(downstream(
        "unknown value for Log Analytics credentials. Go to the data source configuration to update Azure Monitor "
        "credentials"));
  }
  if (!*same) {
    return Fail(downstream(
        "credentials for Log Analytics are no longer supported. Go to the data source configuration to update Azure "
        "Monitor credentials"));
  }
  return {};
}

// Drops what is smaller than a millisecond; used for the span's attributes only, not for the
// request.
int64_t unixMillis(backend::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string rfc3339Seconds(backend::Time t) {
  return base::FormatRFC3339UTC(t, 0);
}

}  // namespace

AzureLogAnalyticsDatasource::AzureLogAnalyticsDatasource(sdk::log::Logger logger, Options options)
    : Logger(std::move(logger)), options_(std::move(options)) {}

// A failed query does not fail the call: its error becomes the response under its own RefID and
// the loop goes on. Queries run one after another, and a later one with the same RefID replaces
// the earlier response.
Result<backend::QueryDataResponse> AzureLogAnalyticsDatasource::ExecuteTimeSeriesQuery(
    const Context& ctx, const std::vector<backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
    const http::ClientPtr& client, const std::string& url, bool fromAlert) {
  backend::QueryDataResponse result;
  for (const auto& q : queries) {
    auto built = buildQuery(ctx, q, dsInfo, fromAlert);
    if (!built) {
      result.Responses[q.RefID] = backend::ErrorResponseWithErrorSource(built.error());
      continue;
    }
    auto answer = executeQuery(ctx, *built, dsInfo, client, url);
    result.Responses[q.RefID] = answer ? std::move(*answer) : backend::ErrorResponseWithErrorSource(answer.error());
  }
  return result;
}

Result<types::AzureLogAnalyticsQuery> AzureLogAnalyticsDatasource::buildQuery(const Context& ctx,
                                                                              const backend::DataQuery& query,
                                                                              const DatasourceInfo& dsInfo,
                                                                              bool fromAlert) const {
  const RE2* app_insights = appInsightsRegExp();
  if (!app_insights) return Fail("failed to compile Application Insights regex");

  if (query.QueryType == dataquery::kQueryTypeAzureLogAnalytics) {
    auto built = buildLogAnalyticsQuery(query, dsInfo, *app_insights, fromAlert);
    if (!built) return Fail(wrapKeepingSource("failed to build azure log analytics query", built.error()));
    return built;
  }
  // The toggle is tested before the builder, so an exemplar query with the toggle off is told
  // about the toggle even when no trace builder was given.
  if (query.QueryType == dataquery::kQueryTypeAzureTraces || query.QueryType == dataquery::kQueryTypeTraceExemplar) {
    if (query.QueryType == dataquery::kQueryTypeTraceExemplar && !toggleEnabled(ctx, kExemplarsToggle)) {
      return Fail(downstream("query type unsupported as azureMonitorPrometheusExemplars feature toggle is not enabled"));
    }
    // Both options are required up front: the builder is used just below, the links only later,
    // when executeQuery plans and answers the query.
    if (!options_.BuildTraceQuery || !options_.TraceLinks) {
      return Fail(Error::WithSource(ErrorSource::kPlugin, Error::New(query.QueryType + " queries are not supported yet")));
    }
    auto built = options_.BuildTraceQuery(ctx, query, dsInfo, *app_insights, Logger);
    if (!built) return Fail(wrapKeepingSource("failed to build azure application insights query", built.error()));
    return built;
  }
  return Fail(Error::WithSource(ErrorSource::kPlugin,
                                Error::New("query type " + base::Quote(query.QueryType) +
                                           " is not a Log Analytics query type")));
}

Result<http::Request> AzureLogAnalyticsDatasource::createRequest(const types::AzureLogAnalyticsQuery& query,
                                                                 const std::string& url) const {
  const bool traces = query.QueryType == dataquery::kQueryTypeAzureTraces;
  // Members are written in the order they appear in the body, and the branches are laid out to
  // keep the names ascending: applications, query, query_datetimescope_*, resources, timespan,
  // workspaces. That is why DashboardTime is tested twice and the two resource lists sit apart; a
  // new member belongs at its alphabetical place.
  base::JsonWriter w;
  w.BeginObject();
  if (query.AppInsightsQuery) {
    w.Key("applications").BeginArray();
    if (traces) {
      // front() on an empty vector is undefined, so this check has to come first. A trace query
      // sends its first resource only; other Application Insights queries list them all.
      if (query.Resources.empty()) {
        return Fail(Error::New("no resources specified for Azure traces Application Insights query"));
      }
      w.String(query.Resources.front());
    } else {
      for (const auto& r : query.Resources) w.String(r);
    }
    w.EndArray();
  }
  w.Key("query").String(query.Query);
  const std::string from = rfc3339Seconds(query.TimeRange.From), to = rfc3339Seconds(query.TimeRange.To);
  if (query.DashboardTime) {
    w.Key("query_datetimescope_column").String(query.TimeColumn);
    w.Key("query_datetimescope_from").String(from);
    w.Key("query_datetimescope_to").String(to);
  }
  // Only a plain logs query with two or more resources lists them in the body. With a single
  // resource neither list is written, and the request relies on the path in query.URL.
  const bool many = query.QueryType == dataquery::kQueryTypeAzureLogAnalytics && query.Resources.size() > 1 &&
                    !query.AppInsightsQuery;
  // The first resource decides for the whole list, whatever its letter case: if it contains
  // "Microsoft.OperationalInsights/workspaces", all go under "workspaces", otherwise under
  // "resources". `many` is tested first, which guarantees that front() exists.
  const bool workspaces =
      many && base::ToLower(query.Resources.front()).find("microsoft.operationalinsights/workspaces") != std::string::npos;
  if (many && !workspaces) {
    w.Key("resources").BeginArray();
    for (const auto& r : query.Resources) w.String(r);
    w.EndArray();
  }
  // An interval of start and end joined by a slash, from the same two texts as the scope members
  // above, so both always describe the same range.
  if (query.DashboardTime) w.Key("timespan").String(from + "/" + to);
  if (workspaces) {
    w.Key("workspaces").BeginArray();
    for (const auto& r : query.Resources) w.String(r);
    w.EndArray();
  }
  w.EndObject();

  auto base = base::ParseURL(url);
  // A text can parse and still lack a scheme or host, as "/v1" would; that case has no parse error
  // to report, so one is made up here.
  if (!base || base->scheme.empty() || base->host.empty()) {
    const Error cause = base ? Error::New("the base URL " + base::Quote(url) + " is not absolute") : base.error();
    return Fail(Error::WithCause("failed to create request: " + cause.Message(), cause));
  }
  // Replaces the path of the base URL rather than extending it: "v1/workspaces/w/query" becomes
  // "/v1/workspaces/w/query" whatever path `url` had.
  base->path = base::EscapePath(base::JoinPath("/", query.URL));
  http::Request req;
  req.method = "POST";
  req.url = base->String();
  req.header.Set("Content-Type", "application/json");
  req.body = w.Take();
  return req;
}

Result<backend::DataResponse> AzureLogAnalyticsDatasource::executeQuery(const Context& ctx,
                                                                        const types::AzureLogAnalyticsQuery& query,
                                                                        const DatasourceInfo& dsInfo,
                                                                        const http::ClientPtr& client,
                                                                        const std::string& url) {
  // The checks up to createRequest run before the span starts, so a query refused here sends
  // nothing and leaves no trace.
  if (auto st = checkCredentialsSetting(dsInfo); !st) return Fail(st.error());
  // Decoded only to reject a malformed model; the result is not used further.
  if (auto model = dataquery::DecodeAzureMonitorQuery(query.JSON); !model) return Fail(model.error());
  if (query.QueryType == dataquery::kQueryTypeAzureTraces && query.ResultFormat == dataquery::kResultFormatTrace &&
      query.Query.empty()) {
    return Fail(downstream("cannot visualise trace events using the trace visualiser"));
  }

  auto req = createRequest(query, url);
  if (!req) return Fail(req.error());

  auto [span_ctx, span] = sdk::tracing::DefaultTracer().Start(
      ctx, "azure log analytics query",
      {.attributes = {{"target", query.Query},
                      {"basic_logs", query.BasicLogs},
                      {"from", static_cast<long long>(unixMillis(query.TimeRange.From))},
                      {"until", static_cast<long long>(unixMillis(query.TimeRange.To))},
                      {"datasource_id", static_cast<long long>(dsInfo.DatasourceID)},
                      {"namespace", dsInfo.Namespace}}});
  // Ends the span on every way out of the function, early returns included.
  struct EndSpan {
    sdk::tracing::SpanPtr span;
    ~EndSpan() { span->End(); }
  } end_span{span};
  // Every failure after the span has started should return through this, so that the span shows
  // it. The message is read before `err` is moved away.
  auto failed = [&](Error err) {
    span->RecordError(err);
    span->SetStatus(sdk::tracing::StatusCode::kError, err.Message());
    return Fail(std::move(err));
  };

  // Sent with the span's context, not `ctx`, so that work below the client can attach to this
  // span.
  auto resp = client->Do(span_ctx, std::move(*req));
  if (!resp) return failed(backend::DownstreamError(resp.error()));
  // The body of a refused request is read for the error's detail; if that fails too, the error
  // still names the status.
  if (resp->status < 200 || resp->status > 299) {
    auto body = resp->ReadBody();
    if (!body) {
      return failed(Error::WithCause(
          "non-2xx response " + resp->Status() + " and failed to read body: " + body.error().Message(), body.error()));
    }
    return failed(utils::CreateResponseErrorFromStatusCode(resp->status, resp->Status(), *body));
  }
  // A 2xx status does not prove that the body arrived whole, so this is checked before decoding.
  if (resp->body_error) {
    // The host's limit is not a broken answer: its own error says what to change.
    if (IsKind(resp->body_error, http::kResponseLimitExceeded)) return failed(resp->body_error);
    return failed(Error::WithCause("failed to read the Log Analytics response: " + resp->body_error.Message(),
                                   resp->body_error));
  }
  const LogsAnswerOptions options{.LogLimitDisabled = toggleEnabled(ctx, kDisableLogLimitToggle),
                                  .TraceLinks = options_.TraceLinks};
  // Made before decoding because the decoder is given the plan along with the body. The body is
  // moved into the decoder, so `resp->body` must not be used afterwards.
  const FramePlan plan = logsFramePlan(query, options);
  auto response = DecodeLogAnalyticsResponse(std::move(resp->body), &plan);
  if (!response) return failed(response.error());
  // The table belongs to `response`, which has to stay alive until answerLogsQuery returns.
  auto table = GetPrimaryResultTable(*response);
  if (!table) return failed(table.error());

  auto answer = answerLogsQuery(*response, **table, query, dsInfo, options, Logger);
  if (!answer) return failed(answer.error());
  return answer;
}

Status AzureLogAnalyticsDatasource::ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw,
                                                    http::Request req, const http::ClientPtr& client) {
  auto url = base::ParseURL(req.url);
  // A URL that does not parse gives an empty path, which matches neither special case and so goes
  // to the proxy.
  const std::string path = url ? url->path : std::string();
  if (path == "/usage/basiclogs") return serveUsageEstimate(ctx, rw, req, client, *this);
  // "/metadata" may stand anywhere in the path, unlike the usage path above, which must match
  // exactly.
  if (path.find("/metadata") == std::string::npos) {
    if (!options_.Proxy) return Fail("no proxy for Azure Log Analytics resource requests");
    return options_.Proxy->Do(ctx, rw, std::move(req), client);
  }
  return serveMetadata(ctx, rw, std::move(req), client, sdk::log::FromContext(ctx, Logger));
}

}  // namespace kv::azmon::loganalytics
