/*
 * Runs the plugin's health check and prints the answer as text. A plugin that reports bad health
 * still makes the command succeed; only a failed call is an error.
 */
#include "hostsim/health_command.h"

#include <ostream>

#include <nlohmann/json.hpp>

namespace hostsim {

std::string DescribeCheckHealthResult(const kv::sdk::backend::CheckHealthResult& result) {
  std::string out = "CheckHealth: status=" + std::string(kv::sdk::backend::HealthStatusText(result.Status));
  if (!result.Message.empty()) out += " message=" + result.Message;
  out += "\n";
  if (result.JSONDetails.empty()) return out;
  // Exceptions are turned off, so malformed JSON gives a value that is not an object and the
  // details are printed unchanged.
  auto doc = nlohmann::json::parse(result.JSONDetails, nullptr, false);
  if (!doc.is_object() || !doc.contains("verboseMessage") || !doc["verboseMessage"].is_string()) {
    return out + "  details: " + result.JSONDetails + "\n";
  }
  const std::string text = doc["verboseMessage"].get<std::string>();
  // `<=` lets an empty text, or the end after a final newline, still produce one indented blank
  // line.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "  " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

kv::Status CheckHealthCommand(CommandContext& c) {
  auto result = c.session.CheckHealth();
  if (!result) return kv::Fail(result.error());
  c.out << DescribeCheckHealthResult(*result);
  return {};
}

}  // namespace hostsim
