#pragma once
// HTTP views of request headers. Query and health requests carry a flat
// text-to-text map that mixes markers and forwarded HTTP headers (the latter
// under an "http_" prefix); resource requests carry real header lists.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_header.h"
#include "sdk/backend/records.h"

namespace kv::sdk::backend {

// Views of a flat header map.
base::Header GetHTTPHeaders(const std::map<std::string, std::string>& headers);
std::string GetHTTPHeader(const std::map<std::string, std::string>& headers, std::string_view name);
void SetHTTPHeader(std::map<std::string, std::string>& headers, std::string_view name, std::string value);
void DeleteHTTPHeader(std::map<std::string, std::string>& headers, std::string_view name);

// Views of resource header lists (canonical names).
base::Header GetHTTPHeaders(const std::map<std::string, std::vector<std::string>>& headers);
std::string GetHTTPHeader(const std::map<std::string, std::vector<std::string>>& headers, std::string_view name);
void SetHTTPHeader(std::map<std::string, std::vector<std::string>>& headers, std::string_view name, std::string value);
void DeleteHTTPHeader(std::map<std::string, std::vector<std::string>>& headers, std::string_view name);

// The same views on the requests themselves.
template <typename Req>
  requires requires(Req r) { r.Headers; }
base::Header GetHTTPHeaders(const Req& req) {
  return GetHTTPHeaders(req.Headers);
}
template <typename Req>
  requires requires(Req r) { r.Headers; }
std::string GetHTTPHeader(const Req& req, std::string_view name) {
  return GetHTTPHeader(req.Headers, name);
}
template <typename Req>
  requires requires(Req r) { r.Headers; }
void SetHTTPHeader(Req& req, std::string_view name, std::string value) {
  SetHTTPHeader(req.Headers, name, std::move(value));
}
template <typename Req>
  requires requires(Req r) { r.Headers; }
void DeleteHTTPHeader(Req& req, std::string_view name) {
  DeleteHTTPHeader(req.Headers, name);
}

}  // namespace kv::sdk::backend
