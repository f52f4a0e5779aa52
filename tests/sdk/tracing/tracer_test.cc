/*
 * Follows spans from start to export, then checks the samplers and the batch processor on their
 * own. The tracer tests that export get a tracer through Recording, start and end spans, and read
 * the finished records back from an in-memory exporter, in the order the spans ended. The no-op
 * provider tests check that identity still travels through the context when nothing is recorded.
 * The batch tests bypass the tracer and hand records straight to OnEnd, once with an exporter that
 * blocks, to pin down flush, drop and shutdown behaviour.
 */
#include "sdk/tracing/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/support/memory_span_exporter.h"

namespace kv::sdk::tracing {
namespace {

using MemoryExporter = kv::test::MemorySpanExporter;

// Callers keep their own pointer to the exporter for reading. They drop the returned provider at
// the end of the statement that gets the tracer, so a tracer has to go on working without the
// caller holding its provider.
std::shared_ptr<TracerProvider> Recording(std::shared_ptr<MemoryExporter> exp, SamplerPtr sampler = nullptr) {
  ProviderOptions o;
  o.sampler = std::move(sampler);
  o.processors.push_back(std::make_shared<SimpleSpanProcessor>(std::move(exp)));
  return std::make_shared<TracerProvider>(std::move(o));
}

TEST(Tracer, ChildSpansShareTheTraceAndRecordTheirParent) {
  auto exp = std::make_shared<MemoryExporter>();
  auto tracer = Recording(exp)->GetTracer("scope");
  auto [root_ctx, root] = tracer.Start(Context::Background(), "root", {SpanKind::kServer, {{"plugin_id", "p"}}});
  auto [child_ctx, child] = tracer.Start(root_ctx, "child");
  child->SetAttributes({{"n", 1}, {"n", 2}, {"ok", true}});
  child->End();
  child->End();  // a second end is ignored
  root->End();

  // The child ended first, so its record comes first; the index says nothing about start order.
  auto spans = exp->Spans();
  ASSERT_EQ(spans.size(), 2u);
  const SpanData& c = spans[0];
  const SpanData& r = spans[1];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent_span_id, r.context.span_id);
  EXPECT_FALSE(r.parent_span_id.IsValid());
  EXPECT_EQ(r.kind, SpanKind::kServer);
  EXPECT_EQ(r.scope, "scope");
  ASSERT_EQ(c.attributes.size(), 2u);  // the repeated key kept its last value
  EXPECT_EQ(std::get<int64_t>(*FindAttribute(c.attributes, "n")), 2);
  // Less-or-equal, because both clock readings may fall on the same tick.
  EXPECT_LE(r.start, r.end);
  EXPECT_TRUE(r.context.IsSampled());
}

TEST(Tracer, StatusAndErrorRules) {
  auto exp = std::make_shared<MemoryExporter>();
  auto tracer = Recording(exp)->GetTracer("s");
  auto [c1, failed] = tracer.Start(Context::Background(), "failed");
  failed->RecordError(Error::New("boom"));
  failed->SetStatus(StatusCode::kError, "boom");
  // Going back to unset must not clear an error already set: code and message both survive.
  failed->SetStatus(StatusCode::kUnset);
  failed->End();
  auto [c2, ok] = tracer.Start(Context::Background(), "ok");
  // A message is kept for errors only, so this one comes out empty, and an OK status is final: the
  // later error does not replace it.
  ok->SetStatus(StatusCode::kOk, "ignored");
  ok->SetStatus(StatusCode::kError, "late");
  ok->End();
  ok->SetAttribute({"after", 1});  // after the end: dropped

  auto spans = exp->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status_code, StatusCode::kError);
  EXPECT_EQ(spans[0].status_message, "boom");
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "exception");
  EXPECT_EQ(std::get<std::string>(*FindAttribute(spans[0].events[0].attributes, "exception.message")), "boom");
  EXPECT_EQ(spans[1].status_code, StatusCode::kOk);
  EXPECT_EQ(spans[1].status_message, "");
  EXPECT_EQ(FindAttribute(spans[1].attributes, "after"), nullptr);
}

TEST(Sampler, RatioDecidesByTraceIDAndParentsDecideForChildren) {
  TraceID low{}, high{};
  // The two IDs differ only in bytes 8 to 15. Read as a big-endian number, low is 1 there and high
  // is the largest 64-bit value, so a ratio of one half takes the first and refuses the second.
  low.bytes[15] = 1;
  for (size_t i = 8; i < 16; ++i) high.bytes[i] = 0xff;
  auto half = TraceIDRatioBased(0.5);
  EXPECT_TRUE(half->ShouldSample(nullptr, low, "x"));
  EXPECT_FALSE(half->ShouldSample(nullptr, high, "x"));
  // The ends of the range are exact: ratio 0 refuses even the low ID, and ratio 1 accepts even the
  // highest.
  EXPECT_FALSE(TraceIDRatioBased(0)->ShouldSample(nullptr, low, "x"));
  EXPECT_TRUE(TraceIDRatioBased(1)->ShouldSample(nullptr, high, "x"));

  // Each root sampler here is the opposite of the parent's flag, so the first two checks pass only
  // if the parent decides. With a null parent the root sampler answers.
  auto parent_based = ParentBased(AlwaysOff());
  SpanContext sampled_parent{NewTraceID(), NewSpanID(), kFlagSampled};
  SpanContext unsampled_parent{NewTraceID(), NewSpanID(), 0};
  EXPECT_TRUE(parent_based->ShouldSample(&sampled_parent, high, "x"));
  EXPECT_FALSE(ParentBased(AlwaysOn())->ShouldSample(&unsampled_parent, low, "x"));
  EXPECT_FALSE(parent_based->ShouldSample(nullptr, low, "x"));

  // ID and name are the same in all three calls, so only the number already let through can turn
  // the third answer to false.
  auto limited = RateLimiting(2);
  EXPECT_TRUE(limited->ShouldSample(nullptr, low, "x"));
  EXPECT_TRUE(limited->ShouldSample(nullptr, low, "x"));
  EXPECT_FALSE(limited->ShouldSample(nullptr, low, "x"));
}

TEST(Tracer, UnsampledSpansPropagateButAreNotExported) {
  auto exp = std::make_shared<MemoryExporter>();
  auto tracer = Recording(exp, ParentBased(AlwaysOff()))->GetTracer("s");
  auto [ctx, span] = tracer.Start(Context::Background(), "dropped");
  EXPECT_FALSE(span->IsRecording());
  // The identity is valid though unsampled, so calls further down can still carry the trace and
  // the decision not to sample it.
  EXPECT_TRUE(span->GetSpanContext().IsValid());
  EXPECT_FALSE(span->GetSpanContext().IsSampled());
  span->End();
  EXPECT_TRUE(exp->Spans().empty());
}

// A provider that records nothing under a parent that records: the child
// carries the parent's identity but must not be the parent, whose record
// would then take the child's attributes, status and end.
TEST(Tracer, NonRecordingChildOfARecordingParentIsItsOwnSpan) {
  auto exp = std::make_shared<MemoryExporter>();
  auto [parent_ctx, parent] = Recording(exp)->GetTracer("s").Start(Context::Background(), "parent");
  ASSERT_TRUE(parent->IsRecording());

  auto [child_ctx, child] = TracerProvider::NoOp()->GetTracer("quiet").Start(parent_ctx, "child");
  EXPECT_NE(child.get(), parent.get());
  EXPECT_FALSE(child->IsRecording());
  EXPECT_EQ(child->GetSpanContext().span_id.Hex(), parent->GetSpanContext().span_id.Hex());
  // The context must hand out the child, not the parent with the same span ID; otherwise code that
  // looks up the current span would write into the parent's record.
  EXPECT_EQ(SpanFromContext(child_ctx).get(), child.get());
  child->SetAttribute({"from.child", true});
  child->SetStatus(StatusCode::kError, "child failed");
  child->End();
  EXPECT_TRUE(exp->Spans().empty()) << "the child ended the parent";

  parent->End();
  ASSERT_EQ(exp->Spans().size(), 1u);
  EXPECT_EQ(FindAttribute(exp->Spans()[0].attributes, "from.child"), nullptr);
  EXPECT_EQ(exp->Spans()[0].status_code, StatusCode::kUnset);
}

// Without any recording, a span adds nothing to the context: the caller's
// trace identity (or none) is what travels on.
TEST(Tracer, NothingRecordingKeepsTheCallersContext) {
  const auto quiet = TracerProvider::NoOp()->GetTracer("quiet");
  auto [root_ctx, root] = quiet.Start(Context::Background(), "root");
  EXPECT_FALSE(root->IsRecording());
  EXPECT_FALSE(root->GetSpanContext().IsValid());
  EXPECT_FALSE(SpanFromContext(root_ctx)->GetSpanContext().IsValid());

  SpanContext remote;
  remote.trace_id = NewTraceID();
  remote.span_id = NewSpanID();
  remote.flags = kFlagSampled;
  const Context host = ContextWithRemoteSpanContext(Context::Background(), remote);
  auto [ctx, span] = quiet.Start(host, "child");
  EXPECT_EQ(span->GetSpanContext().trace_id.Hex(), remote.trace_id.Hex());
  EXPECT_EQ(span->GetSpanContext().span_id.Hex(), remote.span_id.Hex());
  // The caller's sampled flag stays set although this provider records nothing, so whoever is
  // called next still sees the caller's decision.
  EXPECT_TRUE(span->GetSpanContext().IsSampled());
  EXPECT_EQ(SpanFromContext(ctx)->GetSpanContext().span_id.Hex(), remote.span_id.Hex());
}

// An exporter that holds its caller inside Export until the gate opens or it is shut down. The
// size of a batch is stored before the wait, so a non-empty list tells a test that the worker has
// arrived.
class GatedExporter : public SpanExporter {
 public:
  Status Export(const std::vector<SpanData>& spans) override {
    std::unique_lock lock(mu);
    sizes.push_back(spans.size());
    cv.notify_all();
    // Waiting releases the mutex, which lets the test read the sizes and lets Open or Shutdown set
    // their flags. The predicate also covers a gate opened before this point.
    cv.wait(lock, [&] { return open || shut; });
    return {};
  }
  // Frees a blocked Export too. The stuck-export test never calls Open, so this is the only way
  // out of the wait there.
  void Shutdown() override {
    std::lock_guard lock(mu);
    shut = true;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  // Shared by both directions, the test waiting for an arrival and the worker waiting for the
  // gate, hence notify_all throughout.
  std::condition_variable cv;
  bool open = false;
  bool shut = false;
  std::vector<size_t> sizes;
};

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

TEST(BatchSpanProcessor, FlushExportsInBoundedBatches) {
  auto exp = std::make_shared<MemoryExporter>();
  // Room for 100 records and batches of at most 3, so seven records need at least three exports
  // and none is dropped.
  BatchSpanProcessor p(exp, BatchOptions{100, 3, std::chrono::hours(1)});
  for (int i = 0; i < 7; ++i) p.OnEnd(Named("s" + std::to_string(i)));
  ASSERT_TRUE(p.ForceFlush(std::chrono::seconds(30)));
  auto spans = exp->Spans();
  ASSERT_EQ(spans.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(spans[i].name, "s" + std::to_string(i));
  for (size_t n : exp->batches) EXPECT_LE(n, 3u);
  ASSERT_TRUE(p.Shutdown(std::chrono::seconds(30)));
  p.OnEnd(Named("late"));
  EXPECT_EQ(exp->Spans().size(), 7u);
}

TEST(BatchSpanProcessor, FullQueueDropsAndAStuckExportDoesNotHangShutdown) {
  auto exp = std::make_shared<GatedExporter>();
  BatchSpanProcessor p(exp, BatchOptions{2, 1, std::chrono::hours(1)});
  p.OnEnd(Named("a"));  // taken by the worker, which then blocks in Export
  {
    std::unique_lock lock(exp->mu);
    // Until the worker has taken "a", that record fills one of the two queue places, and the drop
    // count below could differ.
    exp->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !exp->sizes.empty(); });
  }
  // The worker is stuck, so two of the five fit in the queue and three are dropped.
  for (int i = 0; i < 5; ++i) p.OnEnd(Named("b"));
  EXPECT_EQ(p.dropped(), 3u);
  // Runs on its own thread so the test can limit its wait: Shutdown gets 50 ms, and the 30 s below
  // run out only if it hangs.
  auto done = std::async(std::launch::async, [&] { return p.Shutdown(std::chrono::milliseconds(50)); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(done.get());  // the flush did not finish in time
}

}  // namespace
}  // namespace kv::sdk::tracing
