/*
 * Finds the subscription to use when a request names none. A configured default is returned at
 * once without a network call; otherwise the Azure Monitor client fetches the subscription list
 * and the first entry is used. Failures to send and empty lists are marked downstream, while an
 * answer that can't be parsed is marked as a plugin error.
 */
#include "azuremonitor/utils/subscriptions.h"

#include <string_view>

#include "azuremonitor/route_names.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "sdk/backend/error_source.h"

namespace kv::azmon::utils {

// Returns the ids in the order of the answer, with one element per list entry. Types are checked
// strictly, so one malformed entry fails the whole list.
Result<std::vector<std::string>> ParseSubscriptions(const sdk::httpclient::Response& resp,
                                                    const sdk::log::Logger& /*logger*/) {
  // The whole answer is already read into memory, so there is no body left
  // to close here.
  // A body cut at the response limit is not a list of subscriptions.
  auto body = resp.ReadBody();
  if (!body) return Fail(body.error());
  auto doc = base::ParseJSON(*body);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> ids;
  // A null document, like a missing or null "value" below, gives an empty list and not an error.
  // The caller decides what an empty list means.
  if (doc->is_null()) return ids;
  if (!doc->is_object()) return Fail("subscriptions answer is not a JSON object");
  const nlohmann::json* value = base::FindMember(*doc, "value");
  if (!value || value->is_null()) return ids;
  if (!value->is_array()) return Fail("subscriptions answer member \"value\" is not a list");
  ids.reserve(value->size());
  for (const nlohmann::json& item : *value) {
    if (item.is_null()) {
      // An entry without an id adds empty text, which keeps positions and the count in step with
      // the answer.
      ids.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail("subscriptions answer holds an entry that is not a JSON object");
    const nlohmann::json* id = base::FindMember(item, "subscriptionId");
    if (!id || id->is_null()) {
      ids.emplace_back();
    } else if (id->is_string()) {
      ids.push_back(id->get<std::string>());
    } else {
      return Fail("subscriptions answer member \"subscriptionId\" is not text");
    }
  }
  return ids;
}

Result<std::string> GetFirstSubscriptionOrDefault(const Context& ctx, const DatasourceInfo& dsInfo,
                                                  const sdk::log::Logger& logger) {
  if (!dsInfo.Settings.SubscriptionId.empty()) return dsInfo.Settings.SubscriptionId;

  auto route = dsInfo.Routes.find(kAzureMonitor);
  auto service = dsInfo.Services.find(kAzureMonitor);
  // The route supplies the URL and the service supplies the authenticated client, so both must
  // exist. The null check on the client is needed because it is dereferenced below.
  if (route == dsInfo.Routes.end() || service == dsInfo.Services.end() || !service->second.HTTPClient) {
    return Fail(std::string("missing service for ") + kAzureMonitor);
  }
  sdk::httpclient::Request req;
  req.method = "GET";
  // Cloud settings often end the resource-manager URL with "/"; a doubled
  // slash would change the path that Azure sees.
  req.url = std::string(base::TrimTrailingSlashes(route->second.URL)) + "/subscriptions?api-version=" +
            kSubscriptionsApiVersion;

  // The request is moved into the call and must not be used afterwards.
  Result<sdk::httpclient::Response> resp = service->second.HTTPClient->Do(ctx, std::move(req));
  if (!resp) {
    // The original error is kept as the cause and its text is repeated in the message, so both the
    // chain and the displayed text show why the call failed.
    return Fail(sdk::backend::DownstreamError(
        Error::WithCause("failed to retrieve subscriptions: " + resp.error().Message(), resp.error())));
  }
  Result<std::vector<std::string>> ids = ParseSubscriptions(*resp, logger);
  if (!ids) {
    return Fail(sdk::backend::PluginError(
        Error::WithCause("failed to parse subscriptions: " + ids.error().Message(), ids.error())));
  }
  // This check also makes front() below valid, as calling it on an empty vector is undefined.
  if (ids->empty()) return Fail(sdk::backend::DownstreamError(Error::New("no subscriptions were found")));
  // Moving the text out avoids a copy and is fine because the list is local and ends here.
  return std::move(ids->front());
}

}  // namespace kv::azmon::utils
