#pragma once
// The in-memory records of the host's requests and answers. Protocol
// messages are converted to and from these (convert.h); nothing else in
// the plugin handles protocol messages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_math.h"
#include "sdk/backend/shared_record.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/config/user_agent.h"

namespace kv::sdk::backend {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;  // raw JSON bytes, kept undecoded
  std::map<std::string, std::string> DecryptedSecureJSONData;
  Time Updated{};
  std::string APIVersion;
};

struct AppInstanceSettings {
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  Time Updated{};
  std::string APIVersion;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::optional<backend::User> User;
  std::optional<backend::AppInstanceSettings> AppInstanceSettings;
  // Shared by the copies of the context, not copied with it.
  SharedRecord<backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  config::KorvaneCfg KorvaneConfig;
  std::optional<useragent::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

struct TimeRange {
  Time From{};
  Time To{};
  // Saturated: the host may send a range wider than a nanosecond count holds.
  Duration Length() const { return base::SubSaturating(To, From); }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  Duration Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;  // raw JSON of the query model
};

// ConvertToProtobuf casts these numbers straight to the protocol's enum, so they must stay equal
// to the values there.
enum class DataFrameFormat { kArrow = 0, kJSON = 1 };

struct QueryDataRequest {
  backend::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

struct CallResourceResponse {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// Sends one resource response to the host; may fail.
using CallResourceResponseSender = std::function<Status(const CallResourceResponse&)>;

struct CheckHealthRequest {
  backend::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
};

enum class HealthStatus { kUnknown = 0, kOk = 1, kError = 2 };
std::string_view HealthStatusText(HealthStatus s);  // "UNKNOWN", "OK", "ERROR"

struct CheckHealthResult {
  // A handler that leaves this alone reports "UNKNOWN", not "OK".
  HealthStatus Status = HealthStatus::kUnknown;
  std::string Message;
  std::string JSONDetails;
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;
};

// RequestStatusFromQueryDataResponse ranks these by its own branches and does not compare the
// numbers.
enum class RequestStatus { kOk = 0, kCancelled = 1, kError = 2 };
std::string_view RequestStatusText(RequestStatus s);  // "ok", "cancelled", "error"

// Handler roles.
class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  // An implementation may call the sender several times, once per response. ResourceServer's
  // sender writes to the stream of the current call, so it must not be kept after returning.
  virtual Status CallResource(const Context& ctx, const CallResourceRequest& req,
                              const CallResourceResponseSender& sender) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) = 0;
};

}  // namespace kv::sdk::backend
