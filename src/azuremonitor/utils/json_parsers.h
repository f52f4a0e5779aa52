#pragma once
// Reused simdjson On-Demand parsers. A fresh parser's buffers (several bytes
// per byte of input) cost more in page faults than decoding a typical
// answer, so decoders borrow one from a small process-wide pool. A few are
// kept for concurrent calls, none sized for very large inputs, so the memory
// held between calls stays bounded.
#include <simdjson.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kv::azmon::utils {

class JsonParserPool {
 public:
  static constexpr size_t kMaxKept = 4;
  static constexpr size_t kMaxKeptCapacity = 32u << 20;

  // A parser on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    explicit Lease(JsonParserPool& pool) : pool_(pool), parser_(pool.take()) {}
    ~Lease() { pool_.give(std::move(parser_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    simdjson::ondemand::parser& operator*() { return *parser_; }
    simdjson::ondemand::parser* operator->() { return parser_.get(); }

   private:
    JsonParserPool& pool_;
    std::unique_ptr<simdjson::ondemand::parser> parser_;
  };

  // The process-wide pool.
  static JsonParserPool& Shared();

 private:
  std::unique_ptr<simdjson::ondemand::parser> take();
  void give(std::unique_ptr<simdjson::ondemand::parser> p);

  std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::ondemand::parser>> free_;
};

}  // namespace kv::azmon::utils
