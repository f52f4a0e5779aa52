/*
 * Serves a paged list of the components behind an operation, from a table that its owner fills in.
 * The constructor registers one GET route; its handler checks the token and the api-version, looks
 * the operation up, cuts out one page and replies. The setters and the handler share the table and
 * page size under one mutex, so both can change while the server is running.
 */
#include "fakeazure/app_insights.h"

#include <httplib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/url_values.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

namespace {

void azureError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyJSON(res, status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

}  // namespace

AppInsightsTransactions::AppInsightsTransactions(Server& server) : server_(server) { install(); }

void AppInsightsTransactions::SetTransaction(const std::string& operationID, std::vector<std::string> components) {
  std::lock_guard lock(mu_);
  transactions_[base::ToLower(operationID)] = std::move(components);
}

void AppInsightsTransactions::SetPageSize(size_t size) {
  std::lock_guard lock(mu_);
  // A page of 0 would make each nextLink point at its own page, and a client would never finish.
  page_size_ = std::max<size_t>(size, 1);
}

void AppInsightsTransactions::install() {
  // The handler keeps `this`, so the object must outlive the requests the server hands to it.
  server_.Route(
      "GET", "/+subscriptions/.+/providers/microsoft\\.insights/transactions/([^/]+)",
      [this](Call& c) {
        if (!c.req.get_header_value("Authorization").starts_with("Bearer ")) {
          azureError(c.res, 401, "AuthenticationFailed",
                     "Authentication failed. The 'Authorization' header is missing.");
          return;
        }
        if (c.req.get_param_value("api-version") != kTransactionsApiVersion) {
          azureError(c.res, 400, "InvalidApiVersionParameter",
                     "The api-version '" + c.req.get_param_value("api-version") + "' is invalid.");
          return;
        }
        std::vector<std::string> components;
        size_t page_size = 0;
        {
          // Copies what the reply needs, so that the lock is not held while the page is built.
          std::lock_guard lock(mu_);
          auto it = transactions_.find(base::ToLower(c.groups.at(0)));
          if (it == transactions_.end()) {
            azureError(c.res, 404, "ResourceNotFound", "The operation '" + c.groups.at(0) + "' was not found.");
            return;
          }
          components = it->second;
          page_size = page_size_;
        }
        size_t skip = 0;
        if (c.req.has_param("$skiptoken")) {
          try {
            // stoul throws on text without a leading number and on a number too large; both become
            // a 400.
            skip = std::stoul(c.req.get_param_value("$skiptoken"));
          } catch (const std::exception&) {
            azureError(c.res, 400, "InvalidSkipToken", "The $skiptoken is not valid.");
            return;
          }
        }
        // A token past the end becomes an empty last page. With 5 components and pages of 2, the
        // tokens run none, 2, 4; the third page ends at 5 and has no nextLink.
        skip = std::min(skip, components.size());
        const size_t end = std::min(components.size(), skip + page_size);
        nlohmann::json properties = {
            {"resources", std::vector<std::string>(components.begin() + static_cast<std::ptrdiff_t>(skip),
                                                   components.begin() + static_cast<std::ptrdiff_t>(end))}};
        if (end < components.size()) {
          base::URLValues next;
          next.Set("api-version", kTransactionsApiVersion);
          next.Set("$skiptoken", std::to_string(end));
          properties["nextLink"] = c.base_url + c.req.path + "?" + next.Encode();
        }
        ReplyJSON(c.res, 200,
                  nlohmann::json{{"id", c.req.path},
                                 {"name", c.groups.at(0)},
                                 {"type", "microsoft.insights/transactions"},
                                 {"properties", properties}}
                      .dump());
      },
      /*icase=*/true);
}

}  // namespace kv::fakeazure
