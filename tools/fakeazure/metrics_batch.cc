/*
 * Serves metrics for many resources per request, in two forms that share one template lookup,
 * valueFor. The getBatch route joins the filled-in templates into one list, while the resource
 * manager route wraps each in its own sub-answer with its own status. Setters change the templates
 * and switches at any time under mu_, which also guards the counters. mu_ is not recursive and
 * valueFor locks it, so both handlers must let go of it before they call valueFor. The handlers
 * keep the object's address, so it must outlive their use by the server.
 */
#include "fakeazure/metrics_batch.h"

#include <httplib.h>

#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/url_values.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

using nlohmann::json;

namespace {

constexpr size_t kMaxResourceIDs = 50;
// Kept in lower case because it is searched for in a lowered path.
constexpr std::string_view kMetricsSuffix = "/providers/microsoft.insights/metrics";

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

MetricsBatch::MetricsBatch(Server& server) : server_(server) {
  // Stored under "", this is the fallback for metrics without a value of their own. With no
  // fallback either, such metrics are answered with 400.
  if (auto value = Server::Fixture(kDefaultBatchValueFixture)) SetValue("", std::move(*value));
  install();
}

void MetricsBatch::SetValue(const std::string& metric, std::string value_json) {
  std::lock_guard lock(mu_);
  // The text is not parsed here; if it isn't a JSON object, valueFor fails later and the request
  // gets a 400.
  values_[base::ToLower(metric)] = std::move(value_json);
}

Status MetricsBatch::SetValueFixture(const std::string& metric, const std::string& fixture) {
  auto body = Server::Fixture(fixture);
  // On a failed read the earlier value stays in place.
  if (!body) return Fail(body.error());
  SetValue(metric, std::move(*body));
  return {};
}

void MetricsBatch::SetErrorCode(const std::string& resource_id, std::string code) {
  std::lock_guard lock(mu_);
  // An empty code counts as none in valueFor, so setting "" brings back the plain answer for this
  // resource.
  error_codes_[base::ToLower(resource_id)] = std::move(code);
}

void MetricsBatch::SetAnswerIDsInUpperCase(bool on) {
  std::lock_guard lock(mu_);
  upper_ids_ = on;
}

void MetricsBatch::SetAnswerPadding(size_t bytes) {
  std::lock_guard lock(mu_);
  padding_ = bytes;
}

void MetricsBatch::HoldUntilInFlight(int count, std::chrono::milliseconds max_wait) {
  std::lock_guard lock(mu_);
  hold_count_ = count;
  hold_max_ = max_wait;
}

void MetricsBatch::SetSubResponse(const std::string& needle, int status, std::string body) {
  std::lock_guard lock(mu_);
  // Entries add up and none is replaced; when several match a URL, the last one added wins.
  sub_responses_.emplace_back(base::ToLower(needle), status, std::move(body));
}

void MetricsBatch::ClearSwitches() {
  // Values set with SetValue and the counters are kept.
  std::lock_guard lock(mu_);
  error_codes_.clear();
  sub_responses_.clear();
  upper_ids_ = false;
  padding_ = 0;
  hold_count_ = 0;
}

int MetricsBatch::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

int MetricsBatch::BatchRequests() const {
  std::lock_guard lock(mu_);
  return batch_requests_;
}

int MetricsBatch::ARMBatchRequests() const {
  std::lock_guard lock(mu_);
  return arm_batch_requests_;
}

void MetricsBatch::ResetCounts() {
  std::lock_guard lock(mu_);
  // Requests still running stay counted: with three in flight the mark restarts at 3, not 0.
  max_in_flight_ = in_flight_;
  batch_requests_ = 0;
  arm_batch_requests_ = 0;
}

// Looks up the template by lowered metric name, then under "", and copies it out so that parsing
// needs no lock. The asked ID goes into "resourceid" and into the "{resourceid}" placeholder of
// each metric's "id". Returns false, leaving `out` untouched, when there is no template or it
// isn't a JSON object.
bool MetricsBatch::valueFor(const std::string& metric, const std::string& resource_id, std::string* out) {
  std::string templ;
  std::string code;
  bool upper_ids = false;
  {
    std::lock_guard lock(mu_);
    auto it = values_.find(base::ToLower(metric));
    if (it == values_.end()) it = values_.find("");
    if (it == values_.end()) return false;
    templ = it->second;
    if (auto e = error_codes_.find(base::ToLower(resource_id)); e != error_codes_.end()) code = e->second;
    upper_ids = upper_ids_;
  }
  json value = json::parse(templ, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  // Only this field follows the upper case switch; the metric IDs below keep the letter case of
  // the request.
  value["resourceid"] = upper_ids ? upper(resource_id) : resource_id;
  if (value.contains("value") && value["value"].is_array()) {
    for (auto& m : value["value"]) {
      if (!m.is_object()) continue;
      if (m.contains("id") && m["id"].is_string()) {
        std::string id = m["id"].get<std::string>();
        // 12 is the length of "{resourceid}"; only the first placeholder in an ID is filled.
        if (auto at = id.find("{resourceid}"); at != std::string::npos) id.replace(at, 12, resource_id);
        m["id"] = id;
      }
      if (!code.empty()) {
        m["errorCode"] = code;
        m["timeseries"] = json::array();
      }
    }
  }
  *out = value.dump();
  return true;
}

void MetricsBatch::install() {
  server_.Route("POST", "/+subscriptions/([^/]+)/metrics:getBatch", [this](Call& c) {
    std::unique_lock lock(mu_);
    // Counting comes before the checks, so refused and malformed requests count too.
    ++batch_requests_;
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.notify_all();
    // The time limit lets a request go on even when fewer than hold_count_ arrive.
    if (hold_count_ > 0) {
      cv_.wait_for(lock, hold_max_, [&] { return in_flight_ >= hold_count_; });
    }
    const size_t padding = padding_;
    // Released here because valueFor and the destructor of `leave` both lock mu_ again.
    lock.unlock();
    // Its destructor lowers the in-flight count on every way out of the handler, early returns
    // included.
    struct Leave {
      MetricsBatch* self;
      ~Leave() {
        std::lock_guard l(self->mu_);
        --self->in_flight_;
      }
    } leave{this};

    if (RefusedByAzure(c)) return;
    auto body = json::parse(c.req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("resourceids") ||
        !body["resourceids"].is_array()) {
      ReplyAzureError(c.res, 400, "BadRequest", "The request body must hold a \"resourceids\" list.");
      return;
    }
    if (body["resourceids"].size() > kMaxResourceIDs) {
      ReplyAzureError(c.res, 400, "BadRequest", "A batch request may name at most 50 resource IDs.");
      return;
    }
    const std::string metric = c.req.get_param_value("metricnames");
    std::string out = R"({"values":[)";
    bool first = true;
    for (const auto& id : body["resourceids"]) {
      if (!id.is_string()) {
        ReplyAzureError(c.res, 400, "BadRequest", "Resource IDs are texts.");
        return;
      }
      std::string value;
      // One ID without an answer fails the whole batch, unlike the resource manager route, where
      // only that sub-request fails.
      if (!valueFor(metric, id.get<std::string>(), &value)) {
        ReplyAzureError(c.res, 400, "BadRequest", "Failed to find metric configuration for metric: " + metric);
        return;
      }
      if (!std::exchange(first, false)) out += ',';
      out += value;
    }
    out += "]}";
    // Blanks after the closing brace are still valid JSON. An answer of 300 bytes with padding
    // 1000 gets 700 blanks; a longer one is left alone.
    if (out.size() < padding) out.append(padding - out.size(), ' ');
    ReplyJSON(c.res, 200, out);
  }, true);

  server_.Route("POST", "/+batch", [this](Call& c) {
    {
      std::lock_guard lock(mu_);
      ++arm_batch_requests_;
    }
    if (RefusedByAzure(c)) return;
    auto body = json::parse(c.req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("requests") || !body["requests"].is_array()) {
      ReplyAzureError(c.res, 400, "BadRequest", "The request body must hold a \"requests\" list.");
      return;
    }
    json responses = json::array();
    for (const auto& sub : body["requests"]) {
      const std::string name = sub.value("name", "");
      const std::string url = sub.value("url", "");
      json answer = {{"name", name}, {"httpStatusCode", 200}, {"headers", json::object()}};
      std::optional<std::pair<int, std::string>> scripted;
      {
        std::lock_guard lock(mu_);
        for (const auto& [needle, status, content] : sub_responses_) {
          // There is no break, so a later match overwrites an earlier one.
          if (base::ToLower(url).find(needle) != std::string::npos) scripted.emplace(status, content);
        }
      }
      const size_t q = url.find('?');
      const std::string path = url.substr(0, q);
      std::string metric;
      for (const auto& [k, v] : base::ParseQuery(q == std::string::npos ? "" : url.substr(q + 1))) {
        if (k == "metricnames") metric = v;
      }
      // The suffix is searched for in a lowered copy, but the ID is cut from the original path and
      // so keeps its letter case. "/subscriptions/s/providers/Microsoft.Insights/metrics" gives
      // "/subscriptions/s".
      const size_t suffix = base::ToLower(path).find(kMetricsSuffix);
      std::string value;
      // Scripted answers are tried first, so they also work for URLs and methods that would
      // otherwise get a 400.
      if (scripted) {
        answer["httpStatusCode"] = scripted->first;
        auto content = json::parse(scripted->second, nullptr, false);
        // A body that isn't JSON is sent as a JSON string.
        answer["content"] = content.is_discarded() ? json(scripted->second) : content;
      } else if (sub.value("httpMethod", "") != "GET" || suffix == std::string::npos ||
                 !valueFor(metric, path.substr(0, suffix), &value)) {
        answer["httpStatusCode"] = 400;
        answer["content"] = {{"error", {{"code", "BadRequest"}, {"message", "not a metrics request: " + url}}}};
      } else {
        // The resource-manager form of the same metrics: one resource per answer.
        json v = json::parse(value);
        // The two times become one "start/end" text, and fields missing from the template get
        // empty defaults. The "resourceid" field is dropped here, so the resource shows only in
        // the metric IDs.
        answer["content"] = {{"cost", 0},
                             {"timespan", v.value("starttime", "") + "/" + v.value("endtime", "")},
                             {"interval", v.value("interval", "")},
                             {"value", v.value("value", json::array())},
                             {"namespace", v.value("namespace", "")},
                             {"resourceregion", v.value("resourceregion", "")}};
      }
      responses.push_back(std::move(answer));
    }
    // The outer status is 200 even when sub-requests failed; their errors are in "httpStatusCode".
    ReplyJSON(c.res, 200, json{{"responses", responses}}.dump());
  });

  server_.Route("GET", "/fakeazure/stats", [this](Call& c) {
    // Read before mu_ is taken, so this total and the batch counts are not one snapshot.
    const size_t requests = server_.Requests().size();
    std::lock_guard lock(mu_);
    ReplyJSON(c.res, 200,
              json{{"requests", requests},
                   {"metricsBatchRequests", batch_requests_},
                   {"armBatchRequests", arm_batch_requests_},
                   {"maxBatchInFlight", max_in_flight_}}
                  .dump());
  });
}

}  // namespace kv::fakeazure
