/*
 * Pins how an error is turned into an HTTP status from the facts attached to it or to an error it
 * wraps, with 500 when none applies. Also pins which codes count as valid and what text they get.
 */
#include "sdk/backend/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kv::sdk::backend {
namespace {

TEST(StatusFromError, GuessesThroughTheChain) {
  const Error refused = Error::WithFacts("dial unix: connection refused", ErrorFacts{.sys_errno = ECONNREFUSED});
  const Error timeout = Error::WithFacts("i/o timeout", ErrorFacts{.timeout = true, .network_op = true});
  const Error denied = Error::WithFacts("open x: permission denied", ErrorFacts{.sys_errno = EACCES});
  // Wrapping doesn't hide a fact: ECONNREFUSED two wrappers down still gives 502. A time-out that
  // wraps a refusal gives 504, and a downstream source by itself changes nothing, so that row
  // stays at 500.
  const struct {
    const char* name;
    Error err;
    int want;
  } cases[] = {
      {"plain", Error::New("boom"), 500},
      {"time-out", timeout, 504},
      {"context deadline", ErrDeadlineExceeded(), 504},
      {"permission fact", Error::WithFacts("denied", ErrorFacts{.permission = true}), 401},
      {"permission errno", denied, 401},
      {"refused", refused, 502},
      {"refused deep in the chain", Error::Wrap("query", Error::Wrap("post", refused)), 502},
      {"time-out behind a wrapper", Error::Wrap("request failed", timeout), 504},
      {"outer time-out wins over inner refusal", Error::WithFacts("slow", ErrorFacts{.timeout = true}, refused), 504},
      {"downstream marker alone", Error::WithSource(ErrorSource::kDownstream, Error::New("x")), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromError(c.err), c.want) << c.name;
}

TEST(Status, ValidityAndText) {
  // Both ends are tried on either side: 100 and 599 belong to the valid range, 99 and 600 don't.
  EXPECT_FALSE(StatusIsValid(99));
  EXPECT_TRUE(StatusIsValid(100));
  EXPECT_TRUE(StatusIsValid(599));
  EXPECT_FALSE(StatusIsValid(600));
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(504), "Gateway Timeout");
  EXPECT_EQ(StatusText(299), "Internal Server Error") << "codes without a phrase read as 500";
}

}  // namespace
}  // namespace kv::sdk::backend
