#pragma once
// The launch handshake with the host: the magic cookie that tells a launch
// by the host from a start by hand, the protocol version both sides speak,
// and the line that tells the host where to connect.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sdk::grpcplugin {

// Shared with the host.
inline constexpr std::string_view kMagicCookieKey = "korvane_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "datasource";
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kProtocolVersion = 2;

inline constexpr std::string_view kMisconfiguredCookieText =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";
inline constexpr std::string_view kNotForDirectUseText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The text to refuse the launch with, or nullopt when the cookie variable
// (`env_value`, null when unset) holds exactly the cookie value.
std::optional<std::string_view> CheckMagicCookie(std::string_view key, std::string_view value, const char* env_value);

// Picks the highest own version that the host lists in `host_versions`
// (comma-separated), else the lowest own version. Items that are not
// integers are skipped and each adds a note to `notes`.
int NegotiateProtocolVersion(std::string_view host_versions, std::vector<int> own_versions,
                             std::vector<std::string>* notes);

// Go-style boolean text: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);

struct HandshakeLine {
  int core_version = kCoreProtocolVersion;
  int app_version = kProtocolVersion;
  std::string network = "unix";
  std::string address;
  std::string protocol = "grpc";
  std::string server_cert;  // standard Base64 of the DER certificate, or empty
  bool multiplex_field = false;  // adds the seventh field ("true")
};

// "1|2|unix|<address>|grpc|<cert>[|true]\n"
std::string FormatHandshakeLine(const HandshakeLine& line);

}  // namespace kv::sdk::grpcplugin
