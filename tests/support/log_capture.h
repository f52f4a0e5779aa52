#pragma once
// A log sink that keeps every line in memory, for tests that check what was
// logged (and what never must be). Safe for concurrent writers.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log/logger.h"

namespace kv::testing {

class LogCapture : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kv::testing
