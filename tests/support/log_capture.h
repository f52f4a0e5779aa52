#pragma once
// A log sink that keeps every line, for tests that check what was logged.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/log/logger.h"

namespace kv::test {

class LogCapture : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override;
  // Every line, as written.
  std::vector<std::string> Lines();
  // The parsed lines whose "@message" is `message`.
  std::vector<nlohmann::json> Messages(std::string_view message);
  // The lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle);
  // Forgets the lines so far.
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kv::test
