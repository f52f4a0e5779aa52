/*
 * Serves subscriptions and metrics from stored JSON text that tests can replace at any time. The
 * constructor loads the default fixtures and registers the routes; each handler first lets
 * RefusedByAzure check the request, then spends one read through quotaHeaders, then looks up its
 * answer. The stored answers and the read counter are shared between test threads and server
 * workers under one mutex. quotaHeaders takes that mutex itself, so a handler must call it before
 * locking.
 */
#include "fakeazure/resource_manager.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

void ReplyAzureError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyJSON(res, status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

// The token is checked first, so a request lacking both token and api-version gets the 401. Any
// text after "Bearer " passes. On true the response is already filled in and the caller must
// return without touching it.
bool RefusedByAzure(Call& c) {
  if (!c.req.get_header_value("Authorization").starts_with("Bearer ")) {
    ReplyAzureError(c.res, 401, "AuthenticationFailed", "Authentication failed. The 'Authorization' header is missing.");
    return true;
  }
  if (!c.req.has_param("api-version")) {
    ReplyAzureError(c.res, 400, "MissingApiVersionParameter",
                    "The api-version query parameter (?api-version=) is required for all requests.");
    return true;
  }
  return false;
}

ResourceManager::ResourceManager(Server& server) : server_(server) {
  // A missing fixture does not fail the constructor: without subscriptions the list route answers
  // an empty list, and without metrics an unknown metric gets a 400.
  if (auto list = Server::Fixture(kDefaultSubscriptionsFixture)) (void)SetSubscriptions(std::move(*list));
  if (auto metrics = Server::Fixture(kDefaultMetricsFixture)) SetMetrics("", std::move(*metrics));
  install();
}

void ResourceManager::SetMetrics(const std::string& metric, std::string body) {
  std::lock_guard lock(mu_);
  // Keys are stored in lower case and the handler lowers "metricnames" too, so "Percentage CPU"
  // and "percentage cpu" find the same answer.
  metrics_[base::ToLower(metric)] = std::move(body);
}

Status ResourceManager::SetMetricsFixture(const std::string& metric, const std::string& fixture) {
  auto body = Server::Fixture(fixture);
  if (!body) return Fail(body.error());
  SetMetrics(metric, std::move(*body));
  return {};
}

Status ResourceManager::SetSubscriptions(std::string list_json) {
  // The list is checked before it is stored, because the single-subscription route iterates over
  // "value" without checking again. A rejected list leaves the previous one in place.
  auto doc = nlohmann::json::parse(list_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("value") || !doc["value"].is_array()) {
    return Fail("fakeazure: a subscription list is an object with a \"value\" list");
  }
  std::lock_guard lock(mu_);
  subscriptions_ = std::move(list_json);
  return {};
}

Status ResourceManager::SetSubscriptionsFixture(const std::string& fixture) {
  auto body = Server::Fixture(fixture);
  if (!body) return Fail(body.error());
  return SetSubscriptions(std::move(*body));
}

void ResourceManager::SetReadsRemaining(int64_t reads) {
  std::lock_guard lock(mu_);
  reads_remaining_ = reads;
}

void ResourceManager::quotaHeaders(httplib::Response& res) {
  int64_t left = 0;
  {
    std::lock_guard lock(mu_);
    // The answer announces the count before this read is taken off: starting at 12000, the first
    // answer says 12000 and 48000 for the tenant, the second 11999 and 47996. At zero the counter
    // stays at zero.
    left = reads_remaining_;
    if (reads_remaining_ > 0) --reads_remaining_;
  }
  res.set_header("x-ms-ratelimit-remaining-subscription-reads", std::to_string(left));
  // The tenant's budget is shared with other subscriptions: larger, spent alike.
  res.set_header("x-ms-ratelimit-remaining-tenant-reads", std::to_string(left * 4));
}

void ResourceManager::install() {
  // The leading "/+" also accepts a doubled slash, as a client produces when it joins a base URL
  // ending in a slash with this path.
  server_.Route("GET", "/+subscriptions/?", [this](Call& c) {
    if (RefusedByAzure(c)) return;
    quotaHeaders(c.res);
    // Locked only after quotaHeaders has returned: the mutex is not recursive, so the other order
    // would deadlock.
    std::lock_guard lock(mu_);
    ReplyJSON(c.res, 200, subscriptions_.empty() ? R"({"value":[]})" : subscriptions_);
  });

  server_.Route("GET", "/+subscriptions/([^/]+)", [this](Call& c) {
    if (RefusedByAzure(c)) return;
    quotaHeaders(c.res);
    const std::string& id = c.groups[0];
    std::string list;
    {
      std::lock_guard lock(mu_);
      list = subscriptions_;
    }
    auto doc = nlohmann::json::parse(list.empty() ? R"({"value":[]})" : list, nullptr, false);
    for (const auto& sub : doc["value"]) {
      if (sub.is_object() && base::EqualFold(sub.value("subscriptionId", ""), id)) {
        ReplyJSON(c.res, 200, sub.dump());
        return;
      }
    }
    ReplyAzureError(c.res, 404, "SubscriptionNotFound", "The subscription '" + id + "' could not be found.");
  });

  auto metrics = [this](Call& c) {
    if (RefusedByAzure(c)) return;
    quotaHeaders(c.res);
    const std::string metric = base::ToLower(c.req.get_param_value("metricnames"));
    std::lock_guard lock(mu_);
    auto it = metrics_.find(metric);
    if (it == metrics_.end()) it = metrics_.find("");
    if (it == metrics_.end()) {
      ReplyAzureError(c.res, 400, "BadRequest",
                      "Failed to find metric configuration for provider: Microsoft.Compute, resource Type: "
                      "virtualMachines, metric: " + c.req.get_param_value("metricnames") + ", Valid metrics: ");
      return;
    }
    ReplyJSON(c.res, 200, it->second);
  };
  server_.Route("GET", "/+subscriptions/[^/]+/resourceGroups/.+/providers/microsoft\\.insights/metrics", metrics,
                true);
  // The body is checked before the shared handler runs, so a malformed one costs no read. The
  // filter's text does not influence the answer, which "metricnames" in the query string selects
  // just as for GET.
  server_.Route("POST", "/+subscriptions/[^/]+/providers/microsoft\\.insights/metrics",
                [metrics](Call& c) {
                  if (RefusedByAzure(c)) return;
                  auto body = nlohmann::json::parse(c.req.body, nullptr, false);
                  if (body.is_discarded() || !body.is_object() || !body.contains("filter") ||
                      !body["filter"].is_string()) {
                    ReplyAzureError(c.res, 400, "BadRequest", "The request body must hold a \"filter\" text.");
                    return;
                  }
                  metrics(c);
                },
                true);
}

}  // namespace kv::fakeazure
