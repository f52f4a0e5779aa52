/*
 * Checks the error chain and the context that carries values and cancellation. Wrapping joins
 * messages outermost first and keeps the cause reachable, so identity, source, kind and facts can
 * be looked up from the outermost error. A context derives children from a parent; values pass
 * down, while cancelling a child leaves the parent running.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace kv {
namespace {

TEST(Error, WrapChainsMessagesAndKeepsCause) {
  const Error root = Error::New("connection refused");
  const Error wrapped = Error::Wrap("query failed", Error::Wrap("dial", root));
  EXPECT_EQ(wrapped.Message(), "query failed: dial: connection refused");
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_FALSE(Is(wrapped, Error::New("connection refused")));  // identity, not text
  EXPECT_EQ(Error().Message(), "<nil>");
}

TEST(Error, SourceErrorsMatchBySourceAndKeepMessage) {
  const Error cause = Error::New("bad gateway");
  const Error down = Error::WithSource(ErrorSource::kDownstream, cause);
  EXPECT_EQ(down.Message(), "bad gateway");
  // Plain errors match by identity, but source errors match on the source alone, even when the
  // text differs.
  EXPECT_TRUE(Is(Error::Wrap("ctx", down), Error::WithSource(ErrorSource::kDownstream, Error::New("x"))));
  EXPECT_FALSE(Is(down, Error::WithSource(ErrorSource::kPlugin, Error::New("x"))));
  EXPECT_EQ(SourceInChain(Error::Wrap("a", down)), ErrorSource::kDownstream);
  EXPECT_EQ(SourceInChain(cause), std::nullopt);
}

TEST(Error, KindsAndFactsAreFoundAlongTheChain) {
  static const ErrorKind kLimit{"limit"};
  const Error e = Error::Wrap("outer", Error::New("too many cells").WithKind(kLimit));
  EXPECT_TRUE(IsKind(e, kLimit));
  // FindKind returns the error that carries the kind, not the wrapper, so the message lacks the
  // outer prefix.
  EXPECT_EQ(FindKind(e, kLimit).Message(), "too many cells");
  const Error net = Error::Wrap("get", Error::WithFacts("read: connection reset", ErrorFacts{.sys_errno = 104}));
  EXPECT_TRUE(AnyFacts(net, [](const ErrorFacts& f) { return f.sys_errno == 104; }));
  EXPECT_FALSE(AnyFacts(net, [](const ErrorFacts& f) { return f.timeout; }));
}

TEST(Context, ValuesCancellationAndDeadlines) {
  struct Tenant { std::string id; };
  const Context base = Context::Background().With(Tenant{"t1"});
  auto [child, cancel] = base.WithCancel();
  EXPECT_EQ(child.Value<Tenant>()->id, "t1");
  // Values are looked up by type, and the nearest one hides the parent's. A type never stored
  // gives a null pointer.
  EXPECT_EQ(child.With(Tenant{"t2"}).Value<Tenant>()->id, "t2");
  EXPECT_EQ(base.Value<int>(), nullptr);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_FALSE(base.Done());
  // A negative timeout has already passed, so the deadline error is there without waiting.
  const Context expired = base.WithTimeout(std::chrono::nanoseconds(-1));
  EXPECT_TRUE(Is(expired.Err(), ErrDeadlineExceeded()));
  bool flag = false;
  // The probe is asked again on later calls to Done, so flipping the flag is enough to end the
  // context. The flag is captured by reference and must outlive it.
  const Context probed = base.WithCancelProbe([&] { return flag; });
  EXPECT_FALSE(probed.Done());
  flag = true;
  EXPECT_TRUE(probed.Done());
}

}  // namespace
}  // namespace kv
