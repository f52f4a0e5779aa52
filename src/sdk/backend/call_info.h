#pragma once
// Per-call values that the outer request handler and the request
// middlewares put into the call context: the endpoint, the tenant and the
// incoming gRPC metadata. (The plugin context and the user: call_context.h.)
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kv::sdk::backend {

// Endpoint names of the host's operations.
namespace endpoint {
inline constexpr std::string_view kQueryData = "queryData";
inline constexpr std::string_view kQueryChunkedData = "queryChunkedData";
inline constexpr std::string_view kCallResource = "callResource";
inline constexpr std::string_view kCheckHealth = "checkHealth";
inline constexpr std::string_view kCollectMetrics = "collectMetrics";
inline constexpr std::string_view kSubscribeStream = "subscribeStream";
inline constexpr std::string_view kPublishStream = "publishStream";
inline constexpr std::string_view kRunStream = "runStream";
inline constexpr std::string_view kValidateAdmission = "validateAdmission";
inline constexpr std::string_view kMutateAdmission = "mutateAdmission";
inline constexpr std::string_view kConvertObjects = "convertObjects";
}  // namespace endpoint

// The value WithEndpoint adds (named here so that a call's context can be
// set up in one step, SetupCallContext).
struct EndpointValue {
  std::string name;
};
Context WithEndpoint(const Context& ctx, std::string_view endpoint);
// "" when the call has no endpoint.
std::string EndpointFromContext(const Context& ctx);

Context WithTenantID(const Context& ctx, std::string tenant_id);
// "" when the call has no tenant.
std::string TenantIDFromContext(const Context& ctx);

// The incoming gRPC metadata of a call (names in lower case, as on the wire).
struct IncomingMetadata {
  std::multimap<std::string, std::string, std::less<>> entries;
};
Context WithIncomingMetadata(const Context& ctx, IncomingMetadata md);
// The values of one metadata name, compared in lower case.
std::vector<std::string> IncomingMetadataValues(const Context& ctx, std::string_view name);

}  // namespace kv::sdk::backend
