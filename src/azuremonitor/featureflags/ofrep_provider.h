#pragma once
// A client of the OpenFeature remote evaluation protocol (OFREP) for single
// boolean flags. It never fails: every problem becomes an answer with the
// reason "ERROR", an error code and a message, and the caller's default.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "azuremonitor/featureflags/evaluation_context.h"
#include "base/context.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::featureflags {

inline constexpr char kReasonError[] = "ERROR";
inline constexpr char kReasonDisabled[] = "DISABLED";
inline constexpr char kReasonUnknown[] = "UNKNOWN";

// Error codes of the protocol.
inline constexpr char kErrorGeneral[] = "GENERAL";
inline constexpr char kErrorParse[] = "PARSE_ERROR";
inline constexpr char kErrorFlagNotFound[] = "FLAG_NOT_FOUND";
inline constexpr char kErrorTypeMismatch[] = "TYPE_MISMATCH";

struct BoolResolution {
  bool value = false;
  std::string reason;
  std::string variant;
  nlohmann::json metadata;    // the answer's "metadata" object, or null
  std::string error_code;     // set when reason is "ERROR"
  std::string error_message;  // idem
};

class OfrepProvider {
 public:
  // `base_url` is the provider URL of the host configuration; `transport`
  // sends the requests; every request is limited to `timeout`.
  OfrepProvider(std::string base_url, sdk::httpclient::Next transport, std::chrono::nanoseconds timeout);

  BoolResolution BooleanEvaluation(const Context& ctx, std::string_view flag, bool default_value,
                                   const EvaluationContext& ec) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  sdk::httpclient::Next transport_;
  std::chrono::nanoseconds timeout_;
};

// The evaluation URL of one flag under a provider URL.
std::string EvaluationURL(std::string_view base_url, std::string_view flag);
// The request body: {"context":{...attributes}}.
std::string EvaluationBody(const EvaluationContext& ec);

}  // namespace kv::azmon::featureflags
