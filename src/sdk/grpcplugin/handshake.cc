/*
 * Checks the launch cookie, picks the protocol version, reads boolean settings and builds the line
 * that tells the host where to connect. The functions keep no state and print nothing: refusal
 * texts and notes go back to the caller.
 */
#include "sdk/grpcplugin/handshake.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace kv::sdk::grpcplugin {

std::optional<std::string_view> CheckMagicCookie(std::string_view key, std::string_view value, const char* env_value) {
  if (key.empty() || value.empty()) return kMisconfiguredCookieText;
  // The null test comes first, because building a string_view from a null pointer is undefined.
  if (env_value == nullptr || std::string_view(env_value) != value) return kNotForDirectUseText;
  return std::nullopt;
}

int NegotiateProtocolVersion(std::string_view host_versions, std::vector<int> own_versions,
                             std::vector<std::string>* notes) {
  std::vector<int> listed;
  size_t start = 0;
  // Also runs after a trailing comma, so "2," yields "2" and an empty item, which is noted. An
  // empty list skips the loop and adds no note.
  while (!host_versions.empty() && start <= host_versions.size()) {
    size_t comma = host_versions.find(',', start);
    if (comma == std::string_view::npos) comma = host_versions.size();
    const std::string_view item = host_versions.substr(start, comma - start);
    int v = 0;
    const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec == std::errc() && ptr == item.data() + item.size() && !item.empty()) {
      listed.push_back(v);
    } else if (notes) {
      notes->push_back("server sent invalid plugin version " + base::Quote(item));
    }
    start = comma + 1;
  }
  std::sort(own_versions.begin(), own_versions.end(), std::greater<>());
  for (int own : own_versions) {
    if (std::find(listed.begin(), listed.end(), own) != listed.end()) return own;
  }
  // With own versions 2 and 3, a host list of "1" matches nothing and gives 2.
  return own_versions.empty() ? 0 : own_versions.back();
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::string FormatHandshakeLine(const HandshakeLine& line) {
  // An empty certificate keeps its separator, so the multiplex flag is still the seventh field.
  std::string out = std::to_string(line.core_version) + "|" + std::to_string(line.app_version) + "|" + line.network +
                    "|" + line.address + "|" + line.protocol + "|" + line.server_cert;
  if (line.multiplex_field) out += "|true";
  out.push_back('\n');
  return out;
}

}  // namespace kv::sdk::grpcplugin
