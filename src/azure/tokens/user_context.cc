/*
 * Collects the user and the forwarded identity headers of a plugin request and stores them in a
 * context, where GetCurrentUser finds them again. Query and health requests share a reader for
 * single-valued headers; resource requests carry lists of values and are read separately.
 * Attaching returns a context, and later calls must be given that one.
 */
#include "azure/tokens/user_context.h"

#include "base/format.h"

namespace kv::azure::tokens {

namespace {

// Kept under a type private to this file.
struct UserContextValue {
  CurrentUserContext user;
};

// Ignores case, and the first matching name in map order decides, even if its value is empty.
std::string headerOf(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Takes the first value of a list; a matching name with an empty list is skipped.
std::string headerOf(const std::map<std::string, std::vector<std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name) && !v.empty()) return v.front();
  }
  return "";
}

// Query and health requests carry forwarded headers as plain entries or
// under the "http_" prefix.
std::string forwardedHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  // An empty plain entry counts as absent, so the prefixed one is still tried.
  std::string v = headerOf(headers, name);
  return v.empty() ? headerOf(headers, "http_" + std::string(name)) : v;
}

CurrentUserContext fromTextHeaders(const sdk::backend::PluginContext& pc,
                                   const std::map<std::string, std::string>& headers) {
  CurrentUserContext u;
  u.User = pc.User;
  u.IdToken = forwardedHeader(headers, "X-ID-Token");
  // Unlike the other two headers, this one is read under its prefixed name alone.
  u.KorvaneIdToken = headerOf(headers, "http_X-Korvane-Id");
  u.Cookies = forwardedHeader(headers, "Cookie");
  return u;
}

}  // namespace

Context WithCurrentUser(const Context& ctx, CurrentUserContext user) {
  return ctx.With(UserContextValue{std::move(user)});
}

// The pointer refers to the value stored in the context, so it must not outlive it.
const CurrentUserContext* GetCurrentUser(const Context& ctx) {
  const auto* v = ctx.Value<UserContextValue>();
  return v ? &v->user : nullptr;
}

Context WithUserFromQueryReq(const Context& ctx, const sdk::backend::QueryDataRequest* req) {
  if (!req) return ctx;
  return WithCurrentUser(ctx, fromTextHeaders(req->PluginContext, req->Headers));
}

Context WithUserFromHealthCheckReq(const Context& ctx, const sdk::backend::CheckHealthRequest* req) {
  if (!req) return ctx;
  return WithCurrentUser(ctx, fromTextHeaders(req->PluginContext, req->Headers));
}

Context WithUserFromResourceReq(const Context& ctx, const sdk::backend::CallResourceRequest* req) {
  if (!req) return ctx;
  CurrentUserContext u;
  u.User = req->PluginContext.User;
  u.IdToken = headerOf(req->Headers, "X-ID-Token");
  u.KorvaneIdToken = headerOf(req->Headers, "X-Korvane-Id");
  u.Cookies = headerOf(req->Headers, "Cookie");
  return WithCurrentUser(ctx, std::move(u));
}

}  // namespace kv::azure::tokens
