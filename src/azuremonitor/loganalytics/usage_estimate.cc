/*
 * Turns a JSON request of text members into one number of gigabytes, written as plain text.
 * serveUsageEstimate runs the steps in order: decodeUsagePayload reads the body, buildUsageQuery
 * checks the times and the resource and builds the logs query, the datasource makes an HTTP
 * request of it, and usageAnswerText takes the number out of the decoded answer. The steps share
 * no state. On success nothing is written before the number is formatted, so a failure up to then
 * can still be answered with its own status.
 */
#include "azuremonitor/loganalytics/usage_estimate.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/loganalytics/azure_log_analytics_datasource.h"
#include "azuremonitor/loganalytics/build_query.h"
#include "azuremonitor/loganalytics/logs_error_answer.h"
#include "azuremonitor/loganalytics/traces_kql.h"
#include "azuremonitor/utils/error_source.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/path_segments.h"
#include "base/time_math.h"
#include "base/url.h"
#include "sdk/log/context_logger.h"
#include "sdk/tracing/scoped_span.h"

namespace kv::azmon::loganalytics {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

constexpr auto kMaxScan = std::chrono::hours(192);
constexpr char kAuxiliaryTier[] = "Auxiliary";
constexpr char kUsageTimeColumn[] = "TimeGenerated";
// Milliseconds that still fit the nanosecond clock.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

// Names the kind of a JSON value for the decode errors: a "from" given as 17 is reported as
// "cannot unmarshal number into field from of type string".
std::string jsonKind(const nlohmann::json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

// Accepts a leading minus, but no plus sign, blanks or trailing characters: "12ab" stops at "a",
// so it is not whole and fails as invalid syntax, as empty text does.
Result<backend::Time> parseMillis(const std::string& text) {
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  const bool whole = !text.empty() && end == text.data() + text.size();
  // Two overflows end here: text beyond int64_t, and a number that fits int64_t but not after
  // conversion to nanoseconds. The bound is 9223372036854, so "1700000000000" passes and
  // "9223372036855" is refused before backend::Time is made from it.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && whole && (ms > kMaxMillis || ms < -kMaxMillis))) {
    return Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": value out of range");
  }
  if (ec != std::errc() || !whole) return Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": invalid syntax");
  return backend::Time(std::chrono::milliseconds(ms));
}

int64_t unixMillis(backend::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The raw text of the first cell of the first row, or "" when there is none.
std::string_view firstCellText(std::string_view rows) {
  // The row text [0.123,"x"] gives 0.123 and an empty row gives the empty view. The result points
  // into rows and is valid only as long as that text.
  size_t i = 0;
  const auto skip = [&] {
    while (i < rows.size() && (rows[i] == ' ' || rows[i] == '\t' || rows[i] == '\n' || rows[i] == '\r')) ++i;
  };
  skip();
  if (i >= rows.size() || rows[i] != '[') return {};
  ++i;
  skip();
  const size_t begin = i;
  // A quoted cell keeps its quotes, and a backslash skips the character after it, so an escaped
  // quote does not end the cell. If the text breaks off after a backslash, i ends one past the
  // size, which std::min clamps.
  if (i < rows.size() && rows[i] == '"') {
    for (++i; i < rows.size() && rows[i] != '"'; ++i) {
      if (rows[i] == '\\') ++i;
    }
    return rows.substr(begin, std::min(i + 1, rows.size()) - begin);
  }
  while (i < rows.size() && rows[i] != ',' && rows[i] != ']' && rows[i] != ' ' && rows[i] != '\n') ++i;
  return rows.substr(begin, i - begin);
}

}  // namespace

// A missing or null member stays empty and is no error here; an empty From or To fails later, in
// parseMillis.
Result<LogsUsagePayload> decodeUsagePayload(std::string_view body) {
  const auto failed = [](const std::string& why) { return Fail("error decoding logs table usage payload: " + why); };
  auto doc = base::ParseJSON(body);
  if (!doc) return failed(doc.error().Message());
  if (!doc->is_object()) return failed("json: cannot unmarshal " + jsonKind(*doc) + " into a usage payload");
  LogsUsagePayload out;
  const std::pair<const char*, std::string*> members[] = {
      {"table", &out.Table}, {"resource", &out.Resource}, {"queryType", &out.QueryType},
      {"from", &out.From},   {"to", &out.To},             {"logTier", &out.LogTier}};
  for (const auto& [key, field] : members) {
    const nlohmann::json* v = base::FindMember(*doc, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return failed("json: cannot unmarshal " + jsonKind(*v) + " into field " + key + " of type string");
    }
    *field = v->get<std::string>();
  }
  return out;
}

backend::Time usageScanStart(backend::Time from, backend::Time to, std::string_view logTier) {
  if (logTier == kAuxiliaryTier) return from;
  // The ends may lie near the limits of the clock, so their difference saturates. A range of 200
  // hours is cut to start 192 hours before its end; one of exactly 192 hours, or a reversed one,
  // keeps from. The cut cannot overflow, as it is made only when its result is later than from.
  const std::chrono::duration<double, std::ratio<3600>> hours = base::SubSaturating(to, from);
  return hours.count() > static_cast<double>(kMaxScan.count()) ? to - kMaxScan : from;
}

std::string usageKQL(std::string_view table) {
  // The table name is quoted as a KQL literal, so it can only ever name a
  // data type, never add to the query.
  return "Usage \n| where DataType == " + kqlStringLiteral(table, '"') +
         "\n| where IsBillable == true\n| summarize BillableDataGB = round(sum(Quantity) / 1000, 3)";
}

Result<types::AzureLogAnalyticsQuery> buildUsageQuery(const LogsUsagePayload& payload) {
  auto from = parseMillis(payload.From);
  if (!from) return Fail(Error::Wrap("failed to convert from time", from.error()));
  auto to = parseMillis(payload.To);
  if (!to) return Fail(Error::Wrap("failed to convert to time", to.error()));
  // A resource path may not climb out of itself: its dot segments would be
  // cleaned away on the way into the request path.
  if (base::HasDotSegment(payload.Resource)) {
    return Fail("the usage resource " + base::Quote(payload.Resource) + " is not a resource path");
  }
  types::AzureLogAnalyticsQuery q;
  q.Query = usageKQL(payload.Table);
  // The query reads the Usage table and not the payload's table, so it goes out as an ordinary
  // logs query even when that table's tier is Basic.
  q.URL = logsQueryPath(payload.Resource, /*appInsights=*/false, /*basicLogs=*/false);
  q.DashboardTime = true;
  q.TimeColumn = kUsageTimeColumn;
  q.TimeRange = {.From = usageScanStart(*from, *to, payload.LogTier), .To = *to};
  q.Resources = {payload.Resource};
  q.QueryType = dataquery::kQueryTypeAzureLogAnalytics;
  return q;
}

Result<std::string> usageAnswerText(const AzureLogAnalyticsResponse& response) {
  auto table = GetPrimaryResultTable(response);
  if (!table) return Fail(table.error());
  // A summary without a row has nothing billable to scan.
  if ((*table)->Rows.empty()) return std::string("0.000000");
  const std::string_view cell = firstCellText((*table)->Rows.FirstChunkText());
  // With exceptions off, malformed text becomes a discarded value. This check comes before
  // from_chars, which would also take "inf" and "nan"; null and quoted numbers are refused here
  // too.
  const nlohmann::json parsed = nlohmann::json::parse(cell, nullptr, false);
  if (cell.empty() || parsed.is_discarded() || !parsed.is_number()) {
    return Fail("the usage answer's first cell is not a number: " + (cell.empty() ? "<none>" : std::string(cell)));
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  if (ec != std::errc() || end != cell.data() + cell.size()) {
    return Fail("strconv.ParseFloat: parsing " + base::Quote(cell) +
                (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax"));
  }
  // Of the 63 usable characters the point and six decimals take 7, which leaves 56 for the sign
  // and whole digits: 0.123 becomes "0.123000", while 1e60 has 61 whole digits and is refused
  // instead of cut.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return Fail("the usage estimate " + std::string(cell) + " is too large");
  return std::string(buf, static_cast<size_t>(n));
}

// The status tells the failures apart: 400 for an unusable payload, 500 when the request cannot be
// built or sent, 502 when the answer cannot be read or understood, and the service's own status
// when that is outside 200 to 299.
Status serveUsageEstimate(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, const http::Request& req,
                          const http::ClientPtr& client, const AzureLogAnalyticsDatasource& executor) {
  const sdk::log::Logger logger = sdk::log::FromContext(ctx, executor.Logger);
  // The editor is told of every failure, as an error answer with a status
  // that says whose it is, besides its logging by the caller: an empty 200
  // would read as an estimate.
  const auto failed = [&](int status, Error err) -> Status {
    if (auto st = writeLogsErrorAnswer(rw, status, err.Message(), logger); !st) return st;
    return Fail(std::move(err));
  };

  auto payload = decodeUsagePayload(req.body);
  if (!payload) return failed(400, payload.error());
  auto query = buildUsageQuery(*payload);
  if (!query) return failed(400, query.error());

  auto base_url = base::ParseURL(req.url);
  if (!base_url) return failed(500, base_url.error());
  auto usage_req = executor.createRequest(*query, base_url->scheme + "://" + base_url->host);
  if (!usage_req) return failed(500, usage_req.error());

  // The span starts only once the payload is accepted and the request is built, so a 400 leaves
  // none.
  sdk::tracing::ScopedSpan span(ctx, "azure logs usage query",
                                {.attributes = {{"target", query->Query},
                                                {"table", payload->Table},
                                                {"from", static_cast<long long>(unixMillis(query->TimeRange.From))},
                                                {"until", static_cast<long long>(unixMillis(query->TimeRange.To))}}});
  if (!client) return failed(500, span.Failed(Error::New("no HTTP client for the service")).error());
  auto resp = client->Do(span.ctx(), std::move(*usage_req));
  if (!resp) return failed(500, span.Failed(resp.error()).error());
  auto body = resp->ReadBody();
  if (!body) return failed(502, span.Failed(Error::Wrap("failed to read the usage answer", body.error())).error());
  if (resp->status < 200 || resp->status > 299) {
    return failed(resp->status,
                  span.Failed(utils::CreateResponseErrorFromStatusCode(resp->status, resp->Status(), *body)).error());
  }
  auto response = DecodeLogAnalyticsResponse(std::move(resp->body));
  if (!response) return failed(502, span.Failed(response.error()).error());
  auto text = usageAnswerText(*response);
  if (!text) return failed(502, span.Failed(text.error()).error());
  // A short write is returned without an error answer, since part of the estimate may already be
  // sent.
  if (rw.Write(*text) != text->size()) return Fail("failed to write the usage estimate: short write");
  return {};
}

}  // namespace kv::azmon::loganalytics
