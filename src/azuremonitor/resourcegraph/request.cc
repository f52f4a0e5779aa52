/*
 * Builds the HTTP request for one page of a Resource Graph query. requestBody writes the JSON,
 * which the caller passes to createRequest to be wrapped in a POST to the fixed endpoint.
 */
#include "azuremonitor/resourcegraph/request.h"

#include <utility>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/url_values.h"

namespace kv::azmon::resourcegraph {

std::string requestBody(std::string_view kql, const std::vector<std::string>* subscriptions,
                        std::string_view skipToken) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("options").BeginObject();
  // Written before "resultFormat" to keep the members sorted; a first page has no token and omits
  // the key.
  if (!skipToken.empty()) w.Key("$skipToken").String(skipToken);
  w.Key("resultFormat").String("table").EndObject();
  w.Key("query").String(kql);
  w.Key("subscriptions");
  // A non-null pointer to an empty list writes "[]", not null.
  if (subscriptions) {
    w.BeginArray();
    for (const auto& s : *subscriptions) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// Shared by createRequest and the datasource, which reports the same text as the executed query
// string.
std::string requestQueryString() {
  base::URLValues params;
  params.Set("api-version", kArgAPIVersion);
  return params.Encode();
}

Result<sdk::httpclient::Request> createRequest(std::string body, std::string_view url) {
  auto target = base::ParseURL(url);
  // Text such as "host/path" can parse yet lack a scheme, so both parts are checked.
  if (!target || target->scheme.empty() || target->host.empty()) {
    const Error cause =
        target ? Error::New("the base URL " + base::Quote(url) + " is not absolute") : target.error();
    return Fail(Error::Wrap("failed to create request", cause));
  }
  // The endpoint lives at the root of the host, whatever path the base URL has.
  target->path = base::JoinPath("/", kArgQueryProviderName);
  // Replaces any query of the base URL; its fragment is dropped too.
  target->raw_query = requestQueryString();
  target->force_query = false;
  target->fragment.clear();

  sdk::httpclient::Request req;
  req.method = "POST";
  req.url = target->String();
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

}  // namespace kv::azmon::resourcegraph
