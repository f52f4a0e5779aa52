#include "base/json_reader.h"

#include "base/format.h"

namespace kv::base {

Result<nlohmann::json> ParseJSON(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Re-parse with exceptions only to obtain the position for the message.
    try {
      auto again = nlohmann::json::parse(text.begin(), text.end());
      (void)again;
    } catch (const nlohmann::json::parse_error& e) {
      return Fail("invalid JSON at byte " + std::to_string(e.byte));
    }
    return Fail("invalid JSON");
  }
  return doc;
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace kv::base
