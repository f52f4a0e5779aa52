#pragma once
// Reused simdjson On-Demand parsers. A fresh parser's buffers (several bytes
// per byte of input) cost more in page faults than decoding a typical
// answer, so decoders borrow one from a process-wide pool.
//
// At most `max_live` parsers are out at once; a decoder past that waits for
// one to come back. Decoding only uses the CPU, so more decoders than cores
// finish no sooner, while each holds an index of its whole answer: under a
// burst of large answers this bounds those indexes by the cores, not by the
// calls in flight. A decoder holds one lease at a time, never two.
//
// Every parser that comes back is kept, none sized for very large inputs, so
// the memory held between calls stays bounded by the cores. A parser's
// buffers are mostly pages never touched; freed, that space goes to other
// data and gets touched, so dropping and re-creating parsers under a burst
// left more memory resident than keeping them.
#include <simdjson.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::azmon::utils {

class JsonParserPool {
 public:
  static constexpr size_t kMaxKeptCapacity = 32u << 20;

  explicit JsonParserPool(size_t max_live);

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

  // The process-wide pool: as many live parsers as the machine has cores
  // (at least two).
  static JsonParserPool& Shared();

  // Decoders waiting for a parser right now.
  size_t Waiting();

 private:
  std::unique_ptr<simdjson::ondemand::parser> take();
  void give(std::unique_ptr<simdjson::ondemand::parser> p);

  const size_t max_live_;
  std::mutex mu_;
  std::condition_variable returned_;
  size_t live_ = 0;
  size_t waiting_ = 0;
  std::vector<std::unique_ptr<simdjson::ondemand::parser>> free_;
};

}  // namespace kv::azmon::utils
