#pragma once
// Merges identical requests of one client: while a request is on its way to
// Azure, calls that would send exactly the same one (method, URL, body) wait
// for it and each gets its own copy of the answer. A dashboard refreshed by
// many viewers then costs Azure one request per panel, not one per viewer.
//
// The middleware belongs to one client, and a client to one route of one
// datasource instance, so requests of different datasources or services are
// never merged; the caller adds it only for service credentials (a request
// made with the signed-in user's credentials must carry that user's token).
// Only reads are merged: GET, HEAD and the POST queries of the query APIs.
#include <string>

#include "sdk/httpclient/http.h"
#include "sdk/metrics/registry.h"

namespace kv::azure::traffic {

inline constexpr char kRequestMergingMiddlewareName[] = "AzureRequestMerging";

// Calls that joined an identical request on its way instead of sending their
// own, by datasource_uid and service.
sdk::metrics::CounterVec& MergedRequestsCounter(sdk::metrics::Registry& r = sdk::metrics::Registry::Default());

sdk::httpclient::MiddlewarePtr RequestMergingMiddleware(std::string datasource_uid, std::string service);

}  // namespace kv::azure::traffic
