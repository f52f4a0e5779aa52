/*
 * Checks how trace identity is read from and written to carriers, in the W3C and Jaeger forms. The
 * usual path is Extract from a carrier into a Context, possibly a new span on that context, then
 * Inject into a second carrier whose content is compared. Bad input does not raise an error in
 * Extract: the context stays without a valid span, and Inject then writes nothing. Only choosing a
 * format by an unknown name returns an error.
 */
#include "sdk/tracing/propagation.h"

#include <gtest/gtest.h>

#include "sdk/tracing/tracer.h"

namespace kv::sdk::tracing {
namespace {

// 32 hex digits for a 16-byte trace ID; the span ID below has 16 digits for 8 bytes. The accepted
// values in the table use this same pair.
constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

TEST(TraceParent, ParsesOnlyWellFormedValues) {
  struct Case {
    const char* value;
    bool valid;
    bool sampled;
  };
  // Version 00 must end right after the flags, so "-extra" is refused there but accepted for
  // version 01. Version ff, upper-case hex digits, all-zero IDs, missing flags and a wrong
  // separator are refused as well.
  const Case cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true, false},
      // Unknown flag bits are dropped, the sampled bit is kept.
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03", true, true},
      // A later version may append fields after a dash.
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true, true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false, false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false, false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false, false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false, false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false, false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    auto sc = ParseTraceParent(c.value);
    ASSERT_EQ(sc.has_value(), c.valid) << c.value;
    if (!sc) continue;
    EXPECT_EQ(sc->trace_id.Hex(), kTrace);
    EXPECT_EQ(sc->span_id.Hex(), kSpan);
    EXPECT_EQ(sc->IsSampled(), c.sampled) << c.value;
  }
}

TEST(W3CPropagation, ExtractedContextParentsTheNextSpanAndIsInjectedOnward) {
  base::Header in;
  // The names are set with a capital letter here and read in lower case at the end, so the test
  // also depends on Header treating both spellings alike.
  in.Set("Traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01");
  in.Set("Tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  HeaderCarrier in_carrier(in);
  const Context ctx = TraceContextPropagator()->Extract(Context::Background(), in_carrier);
  const SpanContext remote = SpanFromContext(ctx)->GetSpanContext();
  ASSERT_TRUE(remote.IsValid());
  // The flag tells a parent that came in from another process from one started locally.
  EXPECT_TRUE(remote.remote);

  // A provider without processors records nothing; its span only carries
  // the parent's identity, which still travels onward.
  auto provider = std::make_shared<TracerProvider>(ProviderOptions{});
  auto [child_ctx, child] = provider->GetTracer("t").Start(ctx, "child");
  EXPECT_FALSE(child->IsRecording());
  EXPECT_EQ(child->GetSpanContext().trace_id.Hex(), kTrace);

  base::Header out;
  HeaderCarrier out_carrier(out);
  TraceContextPropagator()->Inject(child_ctx, out_carrier);
  // The outgoing value still names the incoming span ID. The child records nothing, so putting an
  // ID of its own here would point the next service to a parent that is never exported.
  EXPECT_EQ(out.Get("traceparent"), std::string("00-") + kTrace + "-" + kSpan + "-01");
  EXPECT_EQ(out.Get("tracestate"), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
}

TEST(W3CPropagation, MalformedOrMissingHeaderLeavesContextAlone) {
  // The three values are empty, without any structure, and well formed except for flags that are
  // not hex digits.
  for (const char* value : {"", "garbage", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-zz"}) {
    // The tracestate is valid, but it must not be taken over without a usable traceparent.
    std::map<std::string, std::string> md{{"traceparent", value}, {"tracestate", "a=b"}};
    MapCarrier carrier(md);
    const Context ctx = TraceContextPropagator()->Extract(Context::Background(), carrier);
    EXPECT_FALSE(SpanFromContext(ctx)->GetSpanContext().IsValid()) << value;
    std::map<std::string, std::string> out;
    // The carrier writes through to the map, so the map has to outlive it and can be inspected
    // directly.
    MapCarrier out_carrier(out);
    TraceContextPropagator()->Inject(ctx, out_carrier);
    EXPECT_TRUE(out.empty()) << value;
  }
}

TEST(JaegerPropagation, RoundTripAndShortIDs) {
  // The first colon arrives URL-encoded as %3A and must be decoded before the value is split into
  // trace ID, span ID, parent ID and flags. Both IDs are shorter than full length.
  std::map<std::string, std::string> md{{"uber-trace-id", "a3ce929d0e0e4736%3A0ba902b7:0:1"}};
  MapCarrier carrier(md);
  const Context ctx = JaegerPropagator()->Extract(Context::Background(), carrier);
  const SpanContext sc = SpanFromContext(ctx)->GetSpanContext();
  ASSERT_TRUE(sc.IsValid());
  // Short IDs are padded with zeros on the left: 16 digits grow to 32 here, and the span ID grows
  // from 8 digits to 16.
  EXPECT_EQ(sc.trace_id.Hex(), "0000000000000000a3ce929d0e0e4736");
  EXPECT_EQ(sc.span_id.Hex(), "000000000ba902b7");
  EXPECT_TRUE(sc.IsSampled());

  std::map<std::string, std::string> out;
  MapCarrier out_carrier(out);
  JaegerPropagator()->Inject(ctx, out_carrier);
  // The output uses full-length IDs and plain colons, so it differs in form from the input but
  // names the same span.
  EXPECT_EQ(out["uber-trace-id"], "0000000000000000a3ce929d0e0e4736:000000000ba902b7:0:1");
}

TEST(PropagatorFormat, NamesAndFailures) {
  auto both = NewPropagatorFormat("w3c,jaeger");
  ASSERT_TRUE(both);
  // Fields follow the order of the names in the format string.
  EXPECT_EQ((*both)->Fields(), (std::vector<std::string>{"traceparent", "tracestate", "uber-trace-id"}));
  // An empty format selects the W3C form.
  auto def = NewPropagatorFormat("");
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->Fields(), (std::vector<std::string>{"traceparent", "tracestate"}));
  auto bad = NewPropagatorFormat("b3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported propagation format \"b3\"");
  // The trailing comma leaves an empty name in the list. That is an error, although an entirely
  // empty format is accepted.
  EXPECT_FALSE(NewPropagatorFormat("w3c,"));
}

}  // namespace
}  // namespace kv::sdk::tracing
