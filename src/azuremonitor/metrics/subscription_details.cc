/*
 * Looks up a subscription's display name with a GET to the resource manager and keeps successful
 * answers in a map shared between threads. A look-up first tries the map under a shared lock, then
 * joins or starts a single flight for its key, and the flight stores the name with an expiry time.
 * Per-user credentials bypass both map and flight and go straight to the request. The map is
 * guarded by the mutex, which is not held while a request runs.
 */
#include "azuremonitor/metrics/subscription_details.h"

#include <mutex>

#include "azuremonitor/utils/error_source.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/tracing/tracer.h"

namespace kv::azmon::metrics {

namespace http = sdk::httpclient;

namespace {

// Missing credentials count as not per-user, so their answers are cached and shared.
bool perUser(const azure::credentials::CredentialsPtr& credentials) {
  if (!credentials) return false;
  const std::string_view type = credentials->AzureAuthType();
  return type == azure::credentials::kAzureAuthCurrentUserIdentity ||
         type == azure::credentials::kAzureAuthClientSecretObo;
}

}  // namespace

SubscriptionLookup::SubscriptionLookup(Clock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced by the system clock. The
  // same clock sets and checks expiry.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

namespace {

// Appends without clearing, so a reused buffer must be cleared by the caller. The 24 extra bytes
// cover the three separators and the longest 64-bit number, 20 characters with its sign: 23 in
// total.
void appendCacheKey(std::string& key, std::string_view datasource_namespace, int64_t datasource_id,
                    std::string_view base_url, std::string_view subscription_id) {
  key.reserve(key.size() + datasource_namespace.size() + base_url.size() + subscription_id.size() + 24);
  key.append(datasource_namespace).append("|").append(std::to_string(datasource_id)).append("|");
  key.append(base_url).append("|").append(subscription_id);
}

}  // namespace

std::string SubscriptionLookup::CacheKey(std::string_view datasource_namespace, int64_t datasource_id,
                                         std::string_view base_url, std::string_view subscription_id) {
  std::string key;
  appendCacheKey(key, datasource_namespace, datasource_id, base_url, subscription_id);
  return key;
}

// An entry still counts at the exact moment it expires: stored at 12:00:00, it is served up to and
// including 12:05:00. Expired entries stay in the map until a later successful fetch overwrites
// them. The returned pointer keeps the name alive after the lock is released, even if the entry is
// replaced.
SubscriptionName SubscriptionLookup::cached(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.expiresAt < clock_()) return nullptr;
  return it->second.displayName;
}

Result<std::string> SubscriptionLookup::retrieveSubscriptionDetails(
    const http::ClientPtr& client, const Context& ctx, const std::string& subscription_id,
    const std::string& base_url, int64_t datasource_id, const std::string& datasource_namespace,
    const azure::credentials::CredentialsPtr& credentials) {
  // Taken before the shared path because this caller wants a plain string, which fetch already
  // returns; the shared path would refuse to cache it anyway.
  if (perUser(credentials)) {
    return fetch(client, ctx, subscription_id, base_url, datasource_id, datasource_namespace);
  }
  auto name = SharedSubscriptionName(client, ctx, subscription_id, base_url, datasource_id, datasource_namespace,
                                     credentials);
  if (!name) return Fail(name.error());
  // The first dereference opens the Result, the second the shared pointer; the caller gets its own
  // copy of the name.
  return **name;
}

Result<SubscriptionName> SubscriptionLookup::SharedSubscriptionName(
    const http::ClientPtr& client, const Context& ctx, const std::string& subscription_id,
    const std::string& base_url, int64_t datasource_id, const std::string& datasource_namespace,
    const azure::credentials::CredentialsPtr& credentials) {
  auto fetched = [&]() -> Result<SubscriptionName> {
    auto name = fetch(client, ctx, subscription_id, base_url, datasource_id, datasource_namespace);
    if (!name) return Fail(name.error());
    return std::make_shared<const std::string>(std::move(*name));
  };
  // Must come before any cache access, since the key does not say who is asking and one user's
  // answer could reach another.
  if (perUser(credentials)) return fetched();
  {
    // Nearly every look-up finds its name: the key of one is built in a
    // buffer each thread keeps, so looking up allocates nothing.
    thread_local std::string probe;
    probe.clear();
    appendCacheKey(probe, datasource_namespace, datasource_id, base_url, subscription_id);
    if (auto name = cached(probe)) return name;
  }
  // The flight works with an owned key rather than the thread's reusable probe buffer.
  const std::string key = CacheKey(datasource_namespace, datasource_id, base_url, subscription_id);
  return flights_
      .Do(key,
          [&]() -> Result<SubscriptionName> {
            // Looks again inside the flight: a caller may miss the cache, then start a new flight
            // just after another one stored the name. Without this it would send a second request.
            if (auto name = cached(key)) return name;
            auto name = fetched();
            if (!name) return name;  // errors are not kept
            // Locked only after the request has finished, so a slow answer does not block readers.
            // The five minutes therefore count from the answer, not from the call.
            std::unique_lock lock(mu_);
            cache_[key] = {*name, clock_() + kSubscriptionCacheTTL};
            return name;
          })
      .value;
}

// Sends one request and never touches the cache. A missing or null "displayName" is a success with
// an empty name, so SharedSubscriptionName caches it like any other; a wrong type is an error.
Result<std::string> SubscriptionLookup::fetch(const http::ClientPtr& client, const Context& ctx,
                                              const std::string& subscription_id, const std::string& base_url,
                                              int64_t datasource_id, const std::string& datasource_namespace) const {
  const std::string_view base = base::TrimTrailingSlashes(base_url);
  http::Request req;
  req.method = "GET";
  req.url = std::string(base) + "/subscriptions/" + base::PathSegment(subscription_id) +
            "?api-version=" + kSubscriptionDetailsAPIVersion;
  req.header.Set("Content-Type", "application/json");
  // Checked before the span starts, so a base URL without scheme or host fails without a trace or
  // a request.
  if (auto parsed = base::ParseURL(req.url); !parsed || parsed->scheme.empty() || parsed->host.empty()) {
    const Error cause = parsed ? Error::New("the base URL " + base::Quote(base_url) + " is not absolute")
                               : parsed.error();
    return Fail(Error::WithCause(
        "failed to retrieve subscription details for subscription " + subscription_id + ": " + cause.Message(),
        cause));
  }

  auto [span_ctx, span] = sdk::tracing::DefaultTracer().Start(
      ctx, "azuremonitor subscription query",
      {.attributes = {{"subscription", subscription_id},
                      {"datasource_id", static_cast<long long>(datasource_id)},
                      {"namespace", datasource_namespace}}});
  // Ends the span on every return path below, including the early error returns.
  struct EndSpan {
    sdk::tracing::SpanPtr span;
    ~EndSpan() { span->End(); }
  } end_span{span};

  auto resp = client->Do(span_ctx, std::move(req));
  if (!resp) {
    Error err = Error::WithCause("failed to request subscription details: " + resp.error().Message(), resp.error());
    // The test looks at the original error, but the mark goes on the wrapped one, since that is
    // what the caller receives.
    if (sdk::backend::IsDownstreamHTTPError(resp.error())) err = sdk::backend::DownstreamError(err);
    span->RecordError(err);
    return Fail(err);
  }
  // Read before the status is checked, because the error for a failing status is built from the
  // body too.
  auto body = resp->ReadBody();
  if (!body) {
    return Fail(Error::WithCause("failed to read response body: " + body.error().Message(), body.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(utils::CreateResponseErrorFromStatusCode(resp->status, resp->Status(), *body));
  }
  auto unmarshalError = [&](const std::string& why) {
    return Fail("failed to unmarshal subscription detail response. error: " + why + ", status: " + resp->Status() +
                ", body: " + std::string(*body));
  };
  auto doc = base::ParseJSON(*body);
  if (!doc) return unmarshalError(doc.error().Message());
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) return unmarshalError("the answer is not a JSON object");
  const nlohmann::json* name = base::FindMember(*doc, "displayName");
  if (!name || name->is_null()) return std::string();
  if (!name->is_string()) return unmarshalError("member \"displayName\" is not text");
  return name->get<std::string>();
}

}  // namespace kv::azmon::metrics
