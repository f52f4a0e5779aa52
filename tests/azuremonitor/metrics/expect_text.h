#pragma once
// Checks a text result of the metrics builders against a table row: the text
// itself, or, for a failing row, the exact message with a downstream source.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace kv::azmon::metrics {

inline void expectTextResult(const Result<std::string>& got, const std::string& want, bool fails) {
  if (fails) {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_EQ(SourceInChain(got.error()), ErrorSource::kDownstream);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

}  // namespace kv::azmon::metrics
