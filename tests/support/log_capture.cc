/*
 * Keeps log lines in a list guarded by a mutex; the filters work on a copy from Lines, so other
 * threads can go on logging meanwhile.
 */
#include "tests/support/log_capture.h"

namespace kv::test {

void LogCapture::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::vector<nlohmann::json> LogCapture::Messages(std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const auto& l : Lines()) {
    // Throws on a line that is not JSON, so use this only when the captured lines all are.
    auto j = nlohmann::json::parse(l);
    if (j["@message"] == message) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> LogCapture::Matching(std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace kv::test
