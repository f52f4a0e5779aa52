#pragma once
// Records outgoing HTTP exchanges of one call and writes them as a HAR 1.2
// document, for diagnosis. Credentials in headers are never recorded.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/httpclient/http.h"

namespace kv::sdk::backend {

class HARRecorder : public std::enable_shared_from_this<HARRecorder> {
 public:
  static constexpr size_t kMaxBodyBytes = 64u << 20;    // per request body
  static constexpr size_t kMaxTotalBytes = 256u << 20;  // all bodies of the call

  explicit HARRecorder(size_t max_body = kMaxBodyBytes, size_t max_total = kMaxTotalBytes)
      : max_body_(max_body), max_total_(max_total) {}

  // The outgoing middleware "sdk-har-capture" that records into this
  // (which must be owned by a shared_ptr).
  httpclient::MiddlewarePtr Middleware();
  bool Empty() const;
  nlohmann::ordered_json Document() const;

 private:
  struct Body {
    std::string text;
    size_t size = 0;  // the full size, even when `text` was cut
    bool truncated = false;
  };
  struct Entry {
    std::chrono::system_clock::time_point started;
    std::chrono::nanoseconds took{0};
    std::string method;
    std::string url;
    base::Header request_header;
    Body request_body;
    bool answered = false;
    int status = 0;
    std::string proto;
    base::Header response_header;
    Body response_body;
    std::string error;
  };
  Body keep(const std::string& body);  // takes from the budget
  void add(Entry e);

  size_t max_body_;
  size_t max_total_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace kv::sdk::backend
