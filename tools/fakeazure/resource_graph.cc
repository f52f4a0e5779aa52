/*
 * Answers Resource Graph queries with canned JSON bodies held in a map keyed by query text. The
 * constructor stores the default fixture under the empty key and then registers one POST route,
 * whose handler checks the request, looks up the query and falls back to the empty key. The
 * setters and the handler, which runs on the server's worker threads, share the map under one
 * mutex, so a test can change answers while requests arrive.
 */
#include "fakeazure/resource_graph.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

// A fixture that cannot be read is ignored here; a query without its own answer then gets the 400
// at the end of the handler.
ResourceGraph::ResourceGraph(Server& server) : server_(server) {
  (void)SetAnswerFixture("", kDefaultResourceGraphFixture);
  install();
}

void ResourceGraph::SetAnswer(const std::string& query, std::string body) {
  std::lock_guard lock(mu_);
  answers_[query] = std::move(body);
}

Status ResourceGraph::SetAnswerFixture(const std::string& query, const std::string& fixture) {
  auto body = Server::Fixture(fixture);
  if (!body) return Fail(body.error());
  SetAnswer(query, std::move(*body));
  return {};
}

void ResourceGraph::install() {
  server_.Route(
      "POST", "/providers/microsoft\\.resourcegraph/resources",
      [this](Call& c) {
        if (RefusedByAzure(c)) return;
        auto body = nlohmann::json::parse(c.req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("query") || !body["query"].is_string()) {
          ReplyAzureError(c.res, 400, "BadRequest", "The request content was invalid and could not be deserialized.");
          return;
        }
        if (body.contains("subscriptions") && !body["subscriptions"].is_array() && !body["subscriptions"].is_null()) {
          ReplyAzureError(c.res, 400, "BadRequest", "The 'subscriptions' member must be a list.");
          return;
        }
        // The lookup compares the text exactly: a query that differs by one space or one capital
        // gets the "" answer.
        const std::string query = body["query"].get<std::string>();
        std::lock_guard lock(mu_);
        auto it = answers_.find(query);
        if (it == answers_.end()) it = answers_.find("");
        if (it == answers_.end()) {
          ReplyAzureError(c.res, 400, "BadRequest", "Please provide below info when asking for support.");
          return;
        }
        ReplyJSON(c.res, 200, it->second);
      },
      true);
}

}  // namespace kv::fakeazure
