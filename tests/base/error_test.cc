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

// Values added in one step read as if added one by one: each by its type,
// the later of two values of one type winning, the parent's still reachable.
TEST(Context, SeveralValuesInOneStep) {
  struct Tenant { std::string id; };
  struct Endpoint { std::string name; };
  const Context parent = Context::Background().With(Tenant{"parent"}, 7);
  const Context c = parent.With(Endpoint{"queryData"}, Tenant{"first"}, Tenant{"second"});
  ASSERT_NE(c.Value<Endpoint>(), nullptr);
  EXPECT_EQ(c.Value<Endpoint>()->name, "queryData");
  EXPECT_EQ(c.Value<Tenant>()->id, "second");
  ASSERT_NE(c.Value<int>(), nullptr);
  EXPECT_EQ(*c.Value<int>(), 7);
  EXPECT_EQ(parent.Value<Tenant>()->id, "parent");
  EXPECT_EQ(parent.Value<Endpoint>(), nullptr);
  EXPECT_EQ(c.With(Tenant{"child"}).Value<Tenant>()->id, "child");
  EXPECT_EQ(c.Value<const Tenant>(), c.Value<Tenant>()) << "a value is found under its type with or without const";

  // The shared form is the value itself, and outlives every context.
  std::shared_ptr<const Tenant> kept;
  {
    const Context inner = parent.With(Tenant{"inner"}, Endpoint{"x"});
    kept = inner.SharedValue<Tenant>();
    EXPECT_EQ(kept.get(), inner.Value<Tenant>());
    EXPECT_EQ(inner.SharedValue<std::string>(), nullptr);
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->id, "inner");
  EXPECT_EQ(parent.SharedValue<Tenant>()->id, "parent");
}

// A probe kept in the context, with a deadline beside it: cancelled when
// the probe says so, timed out past the deadline (even when the probe also
// fires), and still below the parent's cancellation.
TEST(Context, OwnedProbeWithDeadline) {
  // Once it has seen the flag it stays fired, as the call's cancel poll does.
  struct Probe {
    explicit Probe(const bool* f) : flag(f) {}
    bool operator()() { return fired = fired || *flag; }
    const bool* flag;
    bool fired = false;
  };
  bool fire = false;
  auto [parent, cancel] = Context::Background().WithCancel();
  const auto later = Context::Clock::now() + std::chrono::hours(1);
  const Context c = parent.WithOwnedCancelProbe<Probe>(later, &fire);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Deadline(), later);
  fire = true;
  EXPECT_TRUE(Is(c.Err(), ErrCanceled()));
  fire = false;
  EXPECT_TRUE(Is(c.With(1).Err(), ErrCanceled())) << "the probe's state is not the context's";

  const Context past = parent.WithOwnedCancelProbe<Probe>(Context::Clock::now() - std::chrono::seconds(1), &fire);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded()));

  fire = false;
  const Context no_deadline = parent.WithOwnedCancelProbe<Probe>(std::nullopt, &fire);
  EXPECT_FALSE(no_deadline.Deadline().has_value());
  EXPECT_FALSE(no_deadline.Done());
  cancel();
  EXPECT_TRUE(Is(no_deadline.Err(), ErrCanceled()));
}

}  // namespace
}  // namespace kv
