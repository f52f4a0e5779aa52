#pragma once
// Records and handler role of the streaming calls (subscribe, publish, run).
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"

namespace kv::sdk::backend {

// Subscribe, publish and run requests share one layout.
struct StreamRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;  // raw JSON
  std::map<std::string, std::string> Headers;
};
using SubscribeStreamRequest = StreamRequest;
using PublishStreamRequest = StreamRequest;
using RunStreamRequest = StreamRequest;

enum class StreamStatus { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };

struct SubscribeStreamResponse {
  StreamStatus Status = StreamStatus::kOk;
  std::string InitialData;
};

struct PublishStreamResponse {
  StreamStatus Status = StreamStatus::kOk;
  std::string Data;
};

// Sends one packet of a running stream; fails when the host has gone.
using StreamPacketSender = std::function<kv::Status(const std::string& data)>;

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) = 0;
  virtual Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) = 0;
  virtual kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) = 0;
};

}  // namespace kv::sdk::backend
