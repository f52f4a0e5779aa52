#pragma once
// Checks a result against one row of a table test: the value, or, for a row
// that expects a failure, the exact error message.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace kv::test {

template <typename T>
void ExpectResult(const Result<T>& got, const T& want, const std::string& wantError) {
  if (wantError.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(*got);
    EXPECT_EQ(got.error().Message(), wantError);
  }
}

}  // namespace kv::test
