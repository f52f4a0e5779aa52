#pragma once
// The Resource Graph query request: a POST of the KQL text and the
// subscriptions to the resources endpoint at the root of the resource
// manager's host.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::resourcegraph {

inline constexpr char kArgAPIVersion[] = "2021-06-01-preview";
inline constexpr char kArgQueryProviderName[] = "/providers/Microsoft.ResourceGraph/resources";

// {"options":{"resultFormat":"table"},"query":<kql>,"subscriptions":[...]},
// members sorted. Azure is always asked for a table, whatever format the
// query wants its frame in; without a list (null) "subscriptions" is null
// and Azure searches every subscription the identity can read. A non-empty
// `skipToken` asks for the page it names:
// {"options":{"$skipToken":<token>,"resultFormat":"table"},...}.
std::string requestBody(std::string_view kql, const std::vector<std::string>* subscriptions,
                        std::string_view skipToken = {});

// A POST of `body` to the resources endpoint with the api-version: the path
// of `url` is dropped, only its scheme and host are used. A URL that does
// not parse or is not absolute gives "failed to create request: <why>".
Result<sdk::httpclient::Request> createRequest(std::string body, std::string_view url);

// The query string the request carries: "api-version=2021-06-01-preview".
std::string requestQueryString();

}  // namespace kv::azmon::resourcegraph
