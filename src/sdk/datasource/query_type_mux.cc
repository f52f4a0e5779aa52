#include "sdk/datasource/query_type_mux.h"

#include <stdexcept>
#include <vector>

namespace kv::sdk::datasource {
namespace {

using backend::DataResponse;
using backend::QueryDataRequest;
using backend::QueryDataResponse;

Error noHandlerError(const std::string& query_type) {
  return Error::New("no handler found for query type '" + query_type + "'");
}

// Answers every query with the "no handler" error, blamed on the plugin.
Result<QueryDataResponse> fallbackQueryData(const Context&, const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const auto& q : req.Queries) {
    DataResponse r;
    r.Error = noHandlerError(q.QueryType);
    r.ErrorSource = ErrorSource::kPlugin;
    // Responses are keyed by RefID, so with a repeated RefID the last query's answer stays.
    resp.Responses[q.RefID] = std::move(r);
  }
  return resp;
}

// The sub-requests of one request, in order of first appearance of their key.
template <typename Handler>
struct Group {
  std::string key;
  Handler handler;
  QueryDataRequest sub;
};

// With handlers for a and b, the query types a, x, b, a, y become three groups: a with the 1st and
// 4th query, the empty key with the 2nd and 5th, and b with the 3rd. Queries keep their request
// order inside a group.
template <typename Handler>
std::vector<Group<Handler>> groupQueries(const QueryDataRequest& req,
                                         const std::map<std::string, Handler>& handlers,
                                         const Handler& fallback) {
  std::vector<Group<Handler>> groups;
  std::map<std::string, size_t> index;
  for (const auto& q : req.Queries) {
    // Exact, case-sensitive match; anything else shares the empty key.
    auto it = handlers.find(q.QueryType);
    const bool known = it != handlers.end();
    // The empty key cannot clash with a registered type, as neither registration path stores an
    // empty one in its map.
    const std::string key = known ? q.QueryType : std::string();
    // The index holds positions, not pointers, because groups may reallocate as it grows. The size
    // is read before the push below, so it is the slot the new group will take.
    auto [pos, inserted] = index.try_emplace(key, groups.size());
    if (inserted) {
      Group<Handler> g{key, known ? it->second : fallback, {}};
      g.sub.PluginContext = req.PluginContext;
      g.sub.Headers = req.Headers;
      g.sub.Format = req.Format;
      groups.push_back(std::move(g));
    }
    groups[pos->second].sub.Queries.push_back(q);
  }
  return groups;
}

// The one handler that every query goes to, or null when the queries need
// more than one (or there are none). Such a request is passed on as it came,
// without a copy of its plugin context, headers and queries.
template <typename Handler>
const Handler* soleHandler(const QueryDataRequest& req, const std::map<std::string, Handler>& handlers,
                           const Handler& fallback) {
  if (req.Queries.empty()) return nullptr;
  auto handlerOf = [&](const std::string& query_type) {
    auto it = handlers.find(query_type);
    return it == handlers.end() ? &fallback : &it->second;
  };
  const Handler* first = handlerOf(req.Queries.front().QueryType);
  for (const auto& q : req.Queries) {
    if (handlerOf(q.QueryType) != first) return nullptr;
  }
  return first;
}

}  // namespace

QueryTypeMux::QueryTypeMux()
    : fallback_(std::make_shared<backend::QueryDataHandlerFunc>(fallbackQueryData)) {}

void QueryTypeMux::Handle(const std::string& query_type, backend::QueryDataHandlerPtr handler) {
  if (!handler) throw std::logic_error("datasource: nil handler");
  if (query_type.empty()) {
    fallback_ = std::move(handler);
    return;
  }
  if (handlers_.contains(query_type)) {
    throw std::logic_error("datasource: multiple registrations for " + query_type);
  }
  handlers_.emplace(query_type, std::move(handler));
}

void QueryTypeMux::HandleFunc(const std::string& query_type, backend::QueryDataHandlerFunc::Fn fn) {
  // Checked before wrapping, since the wrapper pointer passed on is never null and would hide an
  // empty function from Handle's own check.
  if (!fn) throw std::logic_error("datasource: nil handler");
  Handle(query_type, std::make_shared<backend::QueryDataHandlerFunc>(std::move(fn)));
}

void QueryTypeMux::HandleChunked(const std::string& query_type, backend::QueryChunkedDataHandlerPtr handler) {
  if (query_type.empty()) throw std::logic_error("ChunkedHandleFunc: requires query type");
  if (!handler) throw std::logic_error("ChunkedHandleFunc: nil handler");
  if (chunked_handlers_.contains(query_type)) {
    throw std::logic_error("ChunkedHandleFunc: multiple registrations for " + query_type);
  }
  chunked_handlers_.emplace(query_type, std::move(handler));
}

void QueryTypeMux::ChunkedHandleFunc(const std::string& query_type, backend::QueryChunkedDataHandlerFunc::Fn fn) {
  if (!fn) throw std::logic_error("ChunkedHandleFunc: nil handler");
  HandleChunked(query_type, std::make_shared<backend::QueryChunkedDataHandlerFunc>(std::move(fn)));
}

Result<QueryDataResponse> QueryTypeMux::QueryData(const Context& ctx, const QueryDataRequest& req) {
  if (const auto* sole = soleHandler(req, handlers_, fallback_)) {
    auto resp = (*sole)->QueryData(ctx, req);
    if (!resp) return Fail(resp.error());
    return QueryDataResponse{.Responses = std::move(resp->Responses)};
  }
  QueryDataResponse merged;
  for (auto& g : groupQueries(req, handlers_, fallback_)) {
    auto resp = g.handler->QueryData(ctx, g.sub);
    // One failed group fails the whole call; partial answers are dropped.
    if (!resp) return Fail(resp.error());
    for (auto& [ref_id, r] : resp->Responses) merged.Responses[ref_id] = std::move(r);
  }
  return merged;
}

kv::Status QueryTypeMux::QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                          backend::ChunkedDataWriter& writer) {
  // There is no chunked fallback: queries of unregistered types are answered
  // with the same "no handler" error as plain queries.
  const backend::QueryChunkedDataHandlerPtr none;
  for (auto& g : groupQueries(req, chunked_handlers_, none)) {
    if (!g.handler) {
      for (const auto& q : g.sub.Queries) {
        const Error err = Error::WithSource(ErrorSource::kPlugin, noHandlerError(q.QueryType));
        // Each query of an unregistered type gets its own error and the remaining groups still
        // run; only a failed write or a failing handler ends the call early, after earlier groups
        // have already written their output.
        if (auto st = writer.WriteError(ctx, q.RefID, 0, err); !st) return st;
      }
      continue;
    }
    if (auto st = g.handler->QueryChunkedData(ctx, g.sub, writer); !st) return st;
  }
  return {};
}

}  // namespace kv::sdk::datasource
