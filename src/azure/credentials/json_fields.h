#pragma once
// Readers of members of the datasource's JSON settings, with the messages
// users see when a member is missing or of the wrong type. A null member
// counts as absent.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::azure::credentials {

// "the field '<key>' should be set" / "... should be a string".
Result<std::string> RequiredText(const nlohmann::json& obj, std::string_view key);
// Empty when absent; "the field '<key>' should be a string".
Result<std::string> OptionalText(const nlohmann::json& obj, std::string_view key);
// False when absent; "the field '<key>' should be a bool".
Result<bool> OptionalBool(const nlohmann::json& obj, std::string_view key);
// Null when absent; "the field '<key>' should be an object".
Result<const nlohmann::json*> OptionalObject(const nlohmann::json& obj, std::string_view key);

}  // namespace kv::azure::credentials
