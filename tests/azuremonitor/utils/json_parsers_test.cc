#include "azuremonitor/utils/json_parsers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kv::azmon::utils {
namespace {

// Past its limit a decoder waits for a returned parser (no timing: the test
// sees it waiting), then gets one that works, and the parsers come back for
// reuse.
TEST(JsonParserPool, DecodersPastTheLimitWaitForAReturnedParser) {
  JsonParserPool pool(2);
  auto first = std::make_unique<JsonParserPool::Lease>(pool);
  JsonParserPool::Lease second(pool);
  simdjson::ondemand::parser* lent = &**first;

  std::atomic<bool> got = false;
  int64_t read = 0;
  std::thread third([&] {
    JsonParserPool::Lease lease(pool);
    got = true;
    simdjson::padded_string text(std::string_view(R"({"n":42})"));
    simdjson::ondemand::document doc;
    if (lease->iterate(text).get(doc) || doc["n"].get_int64().get(read)) read = -1;
  });
  while (pool.Waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(got) << "a third parser went out past the limit of two";
  first.reset();
  third.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(read, 42);
  EXPECT_EQ(pool.Waiting(), 0u);

  // Both returned parsers are kept: the next two leases reuse them.
  JsonParserPool::Lease again(pool);
  EXPECT_EQ(&*again, lent);
}

}  // namespace
}  // namespace kv::azmon::utils
