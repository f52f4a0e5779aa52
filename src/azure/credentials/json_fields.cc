/*
 * Reads single members of a JSON object with a check of their type. Each reader looks the key up
 * through member(), which merges absent and null, and then either fails or falls back to its own
 * empty value. Types are not converted: the text "true" is no bool.
 */
#include "azure/credentials/json_fields.h"

#include "base/json_reader.h"

namespace kv::azure::credentials {
namespace {

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindMember(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The message names the key and the expected type but not the value found, so a misplaced secret
// is not echoed.
Error fieldError(std::string_view key, std::string_view what) {
  return Error::New("the field '" + std::string(key) + "' should be " + std::string(what));
}

}  // namespace

Result<std::string> RequiredText(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  // Empty text counts as set, so callers that need content must check for it themselves.
  if (v == nullptr) return Fail(fieldError(key, "set"));
  if (!v->is_string()) return Fail(fieldError(key, "a string"));
  return v->get<std::string>();
}

Result<std::string> OptionalText(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Fail(fieldError(key, "a string"));
  return v->get<std::string>();
}

Result<bool> OptionalBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return Fail(fieldError(key, "a bool"));
  return v->get<bool>();
}

Result<const nlohmann::json*> OptionalObject(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return static_cast<const nlohmann::json*>(nullptr);
  if (!v->is_object()) return Fail(fieldError(key, "an object"));
  // Points into obj without a copy, so obj must outlive the result.
  return v;
}

}  // namespace kv::azure::credentials
