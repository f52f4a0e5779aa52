#pragma once
// Conversions between protocol messages and the plugin's records. The
// plugin's code only sees records; these functions are the one crossing.
#include <optional>
#include <string>
#include <string_view>

#include "pluginv2/backend.pb.h"
#include "sdk/backend/records.h"
#include "sdk/backend/stream.h"

namespace kv::sdk::backend {

// --- from protocol messages ---------------------------------------------------
User ConvertFromProtobuf(const pluginv2::User& msg);
AppInstanceSettings ConvertFromProtobuf(const pluginv2::AppInstanceSettings& msg);
// The message has no type: `plugin_id` of the call becomes the settings' Type.
DataSourceInstanceSettings ConvertFromProtobuf(const pluginv2::DataSourceInstanceSettings& msg,
                                               std::string_view plugin_id);
PluginContext ConvertFromProtobuf(const pluginv2::PluginContext& msg);
TimeRange ConvertFromProtobuf(const pluginv2::TimeRange& msg);
DataQuery ConvertFromProtobuf(const pluginv2::DataQuery& msg);
QueryDataRequest ConvertFromProtobuf(const pluginv2::QueryDataRequest& msg);
// The same, moving the message's texts instead of copying them.
QueryDataRequest ConvertFromProtobuf(pluginv2::QueryDataRequest&& msg);
CallResourceRequest ConvertFromProtobuf(const pluginv2::CallResourceRequest& msg);
CallResourceResponse ConvertFromProtobuf(const pluginv2::CallResourceResponse& msg);
CheckHealthRequest ConvertFromProtobuf(const pluginv2::CheckHealthRequest& msg);
CheckHealthResult ConvertFromProtobuf(const pluginv2::CheckHealthResponse& msg);
CollectMetricsRequest ConvertFromProtobuf(const pluginv2::CollectMetricsRequest& msg);
StreamRequest ConvertFromProtobuf(const pluginv2::SubscribeStreamRequest& msg);
StreamRequest ConvertFromProtobuf(const pluginv2::PublishStreamRequest& msg);
StreamRequest ConvertFromProtobuf(const pluginv2::RunStreamRequest& msg);
// No user agent for an empty text or a text the parser refuses.
std::optional<useragent::UserAgent> ConvertUserAgentFromProtobuf(const std::string& text);

// --- to protocol messages -------------------------------------------------------
pluginv2::User ConvertToProtobuf(const User& rec);
pluginv2::AppInstanceSettings ConvertToProtobuf(const AppInstanceSettings& rec);
pluginv2::DataSourceInstanceSettings ConvertToProtobuf(const DataSourceInstanceSettings& rec);
pluginv2::PluginContext ConvertToProtobuf(const PluginContext& rec);
pluginv2::TimeRange ConvertToProtobuf(const TimeRange& rec);
pluginv2::DataQuery ConvertToProtobuf(const DataQuery& rec);
pluginv2::QueryDataRequest ConvertToProtobuf(const QueryDataRequest& rec);
pluginv2::CallResourceRequest ConvertToProtobuf(const CallResourceRequest& rec);
pluginv2::CallResourceResponse ConvertToProtobuf(const CallResourceResponse& rec);
pluginv2::CheckHealthRequest ConvertToProtobuf(const CheckHealthRequest& rec);
// A status outside the enumeration is a programming error: throws
// std::logic_error "unsupported protobuf health status type in sdk".
pluginv2::CheckHealthResponse ConvertToProtobuf(const CheckHealthResult& rec);
pluginv2::SubscribeStreamResponse ConvertToProtobuf(const SubscribeStreamResponse& rec);
pluginv2::PublishStreamResponse ConvertToProtobuf(const PublishStreamResponse& rec);

// Milliseconds since the Unix epoch, both ways.
Time TimeFromEpochMillis(int64_t ms);
int64_t EpochMillis(Time t);

}  // namespace kv::sdk::backend
