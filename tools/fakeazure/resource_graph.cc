/*
 * Answers Resource Graph queries from stored JSON documents, picked by the exact query text with
 * "" as the fallback. The setters fill a map of page lists under a mutex, and the route handler
 * reads it under the same mutex. Paging keeps no state per client: the token in a request alone
 * tells which page or row comes next, so repeating a request repeats its answer as long as the
 * settings stay the same.
 */
#include "fakeazure/resource_graph.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

namespace {

constexpr char kSlicePrefix[] = "fakeazure-rows-";

// A missing or non-string token reads as empty, which callers take as a request for the first
// page.
std::string tokenOf(const nlohmann::json& page) {
  auto it = page.find("$skipToken");
  return it != page.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The page of `pages` that `token` asks for: the first without a token, else
// the one after the page that named it.
const std::string* pageFor(const std::vector<std::string>& pages, const std::string& token) {
  // Needs a non-empty list, which SetPages ensures by never storing an empty one.
  if (token.empty()) return &pages.front();
  // Stops before the last page, since a token found there would have no page to lead to.
  for (size_t i = 0; i + 1 < pages.size(); ++i) {
    auto page = nlohmann::json::parse(pages[i], nullptr, false);
    if (page.is_object() && tokenOf(page) == token) return &pages[i + 1];
  }
  return nullptr;
}

// Rows [offset, offset + size) of a one-page answer, with the token of the
// rest when rows are left; nullopt for an offset the fake never handed out.
std::optional<std::string> slice(const std::string& answer, size_t size, const std::string& token) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  const bool rows_listed = doc.is_object() && doc.contains("data") && doc["data"].is_object() &&
                           doc["data"].contains("rows") && doc["data"]["rows"].is_array();
  const size_t total = rows_listed ? doc["data"]["rows"].size() : 0;
  size_t offset = 0;
  if (!token.empty()) {
    // Capping the start at the token's length keeps substr from throwing on a token shorter than
    // the prefix.
    const std::string_view digits = std::string_view(token).substr(std::min(token.size(), sizeof kSlicePrefix - 1));
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (!token.starts_with(kSlicePrefix) || ec != std::errc() || end != digits.data() + digits.size() ||
        offset == 0 || offset >= total) {
      return std::nullopt;
    }
  }
  // Answers without a row list have a total of 0 and end here or are refused above, so the code
  // below can rely on the rows being there.
  if (total <= size && token.empty()) return answer;
  auto& rows = doc["data"]["rows"];
  // With 250 rows and a size of 100, the token "fakeazure-rows-200" gives rows 200 to 249, a count
  // of 50 and no further token.
  const size_t until = std::min(total, offset + size);
  nlohmann::json kept = nlohmann::json::array();
  for (size_t i = offset; i < until; ++i) kept.push_back(std::move(rows[i]));
  rows = std::move(kept);
  doc["count"] = until - offset;
  if (until < total) {
    doc["$skipToken"] = kSlicePrefix + std::to_string(until);
  } else {
    doc.erase("$skipToken");
  }
  return doc.dump();
}

}  // namespace

ResourceGraph::ResourceGraph(Server& server) : server_(server) {
  (void)SetAnswerFixture("", kDefaultResourceGraphFixture);
  // The handler keeps a pointer to this object, which must therefore live as long as requests can
  // reach the route.
  install();
}

void ResourceGraph::SetAnswer(const std::string& query, std::string body) {
  SetPages(query, {std::move(body)});
}

void ResourceGraph::SetPages(const std::string& query, std::vector<std::string> pages) {
  std::lock_guard lock(mu_);
  if (pages.empty()) {
    // Removing a query's entry sends it back to the "" answer; without that one too, it gets a
    // 400.
    answers_.erase(query);
    return;
  }
  answers_[query] = std::move(pages);
}

void ResourceGraph::SetPageSize(size_t rows) {
  std::lock_guard lock(mu_);
  page_size_ = rows;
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
        std::string token;
        if (body.contains("options") && body["options"].is_object()) token = tokenOf(body["options"]);
        const std::string query = body["query"].get<std::string>();
        // Held until the reply is written, because `pages` refers into the map that the setters
        // change.
        std::lock_guard lock(mu_);
        auto it = answers_.find(query);
        if (it == answers_.end()) it = answers_.find("");
        if (it == answers_.end()) {
          ReplyAzureError(c.res, 400, "BadRequest", "Please provide below info when asking for support.");
          return;
        }
        const auto& pages = it->second;
        std::optional<std::string> answer;
        // Only one-page answers are cut by row count; longer lists keep the tokens written in
        // their pages.
        if (pages.size() == 1 && page_size_ > 0) {
          answer = slice(pages.front(), page_size_, token);
        } else if (const std::string* page = pageFor(pages, token)) {
          answer = *page;
        }
        if (!answer) {
          ReplyAzureError(c.res, 400, "BadRequest", "The $skipToken is invalid or has expired.");
          return;
        }
        ReplyJSON(c.res, 200, *answer);
      },
      true);
}

}  // namespace kv::fakeazure
