/*
 * Serves workspace queries on the fake server with one stored JSON text, whatever the query asks.
 * The constructor loads it from a fixture, then registers the route. SetAnswer can replace it
 * between requests, under the mutex the handler also takes.
 */
#include "fakeazure/workspace_query.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fakeazure/server.h"

namespace kv::fakeazure {

namespace {

void logAnalyticsError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyJSON(res, status, nlohmann::json{{"error", {{"message", message}, {"code", code}}}}.dump());
}

}  // namespace

WorkspaceQuery::WorkspaceQuery(Server& server) : server_(server) {
  if (auto body = Server::Fixture(kDefaultWorkspaceQueryFixture)) answer_ = std::move(*body);
  install();
}

void WorkspaceQuery::SetAnswer(std::string body) {
  std::lock_guard lock(mu_);
  answer_ = std::move(body);
}

void WorkspaceQuery::install() {
  server_.Route("POST", "/v1/workspaces/([^/]+)/query", [this](Call& c) {
    if (!c.req.get_header_value("Authorization").starts_with("Bearer ")) {
      logAnalyticsError(c.res, 401, "AuthorizationRequiredError", "Valid authentication was not provided");
      return;
    }
    // Parsing with exceptions off turns malformed JSON into a discarded value, so it gets the same
    // 400 as a body without a string "query".
    auto body = nlohmann::json::parse(c.req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("query") || !body["query"].is_string()) {
      logAnalyticsError(c.res, 400, "BadArgumentError", "The request had some invalid properties");
      return;
    }
    std::lock_guard lock(mu_);
    ReplyJSON(c.res, 200, answer_);
  });
}

}  // namespace kv::fakeazure
