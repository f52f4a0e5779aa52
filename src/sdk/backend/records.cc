/*
 * Gives the fixed texts of the status enums; a number outside the enumerators, possible through a
 * cast, falls past the switch to "UNKNOWN" or "error".
 */
#include "sdk/backend/records.h"

namespace kv::sdk::backend {

std::string_view HealthStatusText(HealthStatus s) {
  switch (s) {
    case HealthStatus::kUnknown: return "UNKNOWN";
    case HealthStatus::kOk: return "OK";
    case HealthStatus::kError: return "ERROR";
  }
  return "UNKNOWN";
}

std::string_view RequestStatusText(RequestStatus s) {
  switch (s) {
    case RequestStatus::kOk: return "ok";
    case RequestStatus::kCancelled: return "cancelled";
    case RequestStatus::kError: return "error";
  }
  return "error";
}

}  // namespace kv::sdk::backend
