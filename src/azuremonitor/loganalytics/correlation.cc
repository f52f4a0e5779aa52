/*
 * Gathers the components of one operation by walking a paged listing and collecting the lowercased
 * ids in a set. The lookup checks both caller texts, takes the service's URL and client from the
 * datasource and then loops: requestPage sends one GET and hands the body to decodePage, whose
 * link gives the next address. Links are compared with the configured URL's origin before they are
 * requested. A failure on any page drops what was gathered and returns the error alone.
 */
#include "azuremonitor/loganalytics/correlation.h"

#include <re2/re2.h>

#include "azuremonitor/route_names.h"
#include "azuremonitor/utils/error_source.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/tracing/scoped_span.h"

namespace kv::azmon::loganalytics {

namespace http = sdk::httpclient;
using sdk::backend::DownstreamError;

namespace {

Error downstream(std::string message) { return DownstreamError(Error::New(std::move(message))); }

// Scheme and host (with port) decide where the service's token may go.
bool sameOrigin(const base::URL& a, const base::URL& b) {
  return a.scheme == b.scheme && base::ToLower(a.host) == base::ToLower(b.host);
}

// One decoded page. An empty next_link marks the last one and ends the caller's loop.
struct Page {
  std::vector<std::string> resources;
  std::string next_link;
};

Result<Page> decodePage(std::string_view body) {
  auto fail = [](const std::string& why) {
    return Fail(downstream("failed to decode the Application Insights correlation response: " + why));
  };
  auto doc = base::ParseJSON(body);
  if (!doc) return fail(doc.error().Message());
  Page page;
  // A null answer, like missing or null "properties" below, counts as an empty last page and not
  // as a fault.
  if (doc->is_null()) return page;
  if (!doc->is_object()) return fail("the answer is not a JSON object");
  const nlohmann::json* props = base::FindMember(*doc, "properties");
  if (!props || props->is_null()) return page;
  if (!props->is_object()) return fail("\"properties\" is not an object");
  if (const nlohmann::json* list = base::FindMember(*props, "resources"); list && !list->is_null()) {
    if (!list->is_array()) return fail("\"properties.resources\" is not a list");
    for (const nlohmann::json& item : *list) {
      // Null entries are skipped, but any other value that is not text refuses the whole page.
      if (item.is_null()) continue;
      if (!item.is_string()) return fail("\"properties.resources\" holds a value that is not text");
      page.resources.push_back(item.get<std::string>());
    }
  }
  if (const nlohmann::json* next = base::FindMember(*props, "nextLink"); next && !next->is_null()) {
    if (!next->is_string()) return fail("\"properties.nextLink\" is not text");
    page.next_link = next->get<std::string>();
  }
  return page;
}

Result<Page> requestPage(const Context& ctx, const http::Client& client, base::URL url,
                         const DatasourceInfo& dsInfo) {
  base::URLValues params;
  // The query is rebuilt so that a followed link keeps its own parameters while api-version is
  // pinned: "?api-version=x&skip=5" goes out with kCorrelationApiVersion and skip=5.
  for (auto& [key, value] : base::ParseQuery(url.raw_query)) params.Add(key, std::move(value));
  params.Set("api-version", kCorrelationApiVersion);
  url.raw_query = params.Encode();
  url.force_query = false;
  url.fragment.clear();

  http::Request req;
  req.method = "GET";
  req.url = url.String();
  req.header.Set("Content-Type", "application/json");

  // The span reads req.url, so it must open before the request is moved into Do, which then runs
  // under the span's context.
  sdk::tracing::ScopedSpan span(ctx, "azure traces correlation request",
                                {.attributes = {{"target", req.url},
                                                {"datasource_id", static_cast<long long>(dsInfo.DatasourceID)},
                                                {"namespace", dsInfo.Namespace}}});
  auto failed = [&](Error err) { return span.Failed(std::move(err)); };

  auto resp = client.Do(span.ctx(), std::move(req));
  if (!resp) return failed(DownstreamError(resp.error()));
  // The body is read before the status is looked at because the error for a refused status is
  // built from it; a failed read therefore hides the status, even a 404.
  auto body = resp->ReadBody();
  if (!body) return failed(DownstreamError(body.error()));
  if (resp->status == 404) return failed(downstream(kTraceNotIndexed));
  if (resp->status < 200 || resp->status > 299) {
    return failed(utils::CreateResponseErrorFromStatusCode(resp->status, resp->Status(), *body));
  }
  auto page = decodePage(*body);
  if (!page) return failed(page.error());
  return page;
}

}  // namespace

bool isValidResourcePath(std::string_view path) {
  if (!path.starts_with("/subscriptions/")) return false;
  if (path.find_first_of("@?\\# \t\n\r") != std::string_view::npos) return false;
  if (path.find("://") != std::string_view::npos) return false;
  // Without its leading slash the path has no empty first segment, so an empty one can only come
  // from a doubled or trailing slash: "/subscriptions/s/" splits into "subscriptions", "s" and "",
  // and is refused.
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool isValidOperationID(std::string_view id) {
  // Counted in characters, not bytes; invalid UTF-8 never matches.
  static const RE2 pattern(R"(^[^/?\\#'"@\t\n\v\f\r ]{1,128}$)");
  // The pattern lets dots through, but as the last path segment these two would point at the
  // listing itself or its parent.
  if (id == "." || id == "..") return false;
  return RE2::FullMatch(id, pattern);
}

Result<std::set<std::string>> getCorrelationWorkspaces(const Context& ctx, std::string_view resource,
                                                       std::set<std::string> resources,
                                                       const DatasourceInfo& dsInfo, std::string_view operationID) {
  if (!isValidResourcePath(resource)) return Fail(downstream("invalid Azure resource path"));
  if (!isValidOperationID(operationID)) return Fail(downstream("invalid operation ID"));

  auto service = dsInfo.Services.find(kAzureMonitor);
  const std::string base_url = service == dsInfo.Services.end() ? std::string() : service->second.URL;
  auto origin = base::ParseURL(base_url);
  if (!origin) {
    return Fail(Error::WithCause("invalid Azure Monitor URL: " + origin.error().Message(), origin.error()));
  }
  // An origin with neither scheme nor host would match a relative link in sameOrigin.
  if (origin->host.empty()) return Fail("invalid Azure Monitor URL: missing host");
  if (service == dsInfo.Services.end() || !service->second.HTTPClient) {
    return Fail(std::string("missing HTTP client for ") + kAzureMonitor);
  }
  const http::Client& client = *service->second.HTTPClient;

  // `origin` stays as configured for the comparison below, while `url` moves on from page to page.
  base::URL url = *origin;
  url.path = base::JoinPath(url.path, base::EscapePath(std::string(resource) +
                                                       "/providers/microsoft.insights/transactions/" +
                                                       std::string(operationID)));
  for (int pages = 1;; ++pages) {
    auto page = requestPage(ctx, client, url, dsInfo);
    if (!page) return Fail(page.error());
    // Lowercasing merges ids that differ only in case; entries the caller passed in stay as
    // written.
    for (const std::string& item : page->resources) resources.insert(base::ToLower(item));
    if (page->next_link.empty()) break;
    // Tested after the empty link, so exactly kMaxCorrelationPages pages succeed and one more is
    // never requested. This also ends a chain of links that loops.
    if (pages == kMaxCorrelationPages) {
      return Fail(downstream("the Application Insights correlation lookup gave more than " +
                             std::to_string(kMaxCorrelationPages) + " pages; stopped following its nextLink"));
    }
    // Azure's nextLink is followed only on the service's own origin: the
    // request carries the service's token, which no other host may see.
    auto next = base::ParseURL(page->next_link);
    // A relative link has no host to match and is refused too.
    if (!next || !sameOrigin(*next, *origin)) {
      return Fail(downstream("the Application Insights correlation answer links to a page outside the " +
                             std::string(kAzureMonitor) + " service; the link was not followed"));
    }
    url = std::move(*next);
  }
  // Erased after the last page, since any page may list the resource; a caller's entry for it goes
  // only if already lowercase.
  resources.erase(base::ToLower(resource));
  return resources;
}

}  // namespace kv::azmon::loganalytics
