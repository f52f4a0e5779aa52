/*
 * Runs the tracing setup end to end: spans are started through a provider, exported over OTLP to a
 * collector inside the test, and checked in the received protobuf messages. Shutdown comes before
 * the collector is read, because it makes the provider deliver what it still holds. The other
 * tests cover the setup without an address, which exports nothing, and the texts for samplers and
 * rejected options. InitGlobalTracer works on process-wide state, which DefaultTracer and
 * GetTracerProvider then read.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "sdk/tracing/setup.h"
#include "tests/support/fake_collector.h"

namespace kv::sdk::tracing {
namespace {

using test::AttrText;
using test::FakeCollector;

TEST(OTLPExport, SpansReachTheCollectorWithResourceAndTree) {
  FakeCollector collector;
  Opts opts;
  opts.address = collector.Address();
  opts.resource = {{"service.name", "korvane-azure-monitor-datasource"}, {"service.version", "13.1.0"}};
  auto provider = NewTracerProvider(opts, log::Default());
  ASSERT_TRUE(provider) << provider.error().Message();
  auto tracer = (*provider)->GetTracer("korvane-plugin-sdk");
  auto [ctx, root] = tracer.Start(Context::Background(), "sdk.queryData",
                                  {SpanKind::kServer, {{"plugin_id", "p"}, {"org_id", 7}}});
  // Starting from ctx, the context returned with the root span, is what makes this span its child.
  auto [cctx, child] = tracer.Start(ctx, "HTTP Outgoing Request", {SpanKind::kClient});
  child->SetStatus(StatusCode::kError, "error with HTTP status code 500");
  child->End();
  root->RecordError(Error::New("boom"));
  root->End();
  ASSERT_TRUE((*provider)->Shutdown(std::chrono::seconds(30)));

  std::vector<const opentelemetry::proto::trace::v1::Span*> spans;
  // The requests are kept in a variable because spans holds pointers into them; they must live
  // until the last check.
  auto requests = collector.Requests();
  for (const auto& req : requests) {
    ASSERT_EQ(req.resource_spans_size(), 1);
    const auto& rs = req.resource_spans(0);
    EXPECT_EQ(AttrText(rs.resource().attributes(), "service.name"), "korvane-azure-monitor-datasource");
    EXPECT_EQ(AttrText(rs.resource().attributes(), "service.version"), "13.1.0");
    // The exporter may deliver the two spans in one request or in several, so they are gathered
    // into one list first.
    for (const auto& ss : rs.scope_spans()) {
      EXPECT_EQ(ss.scope().name(), "korvane-plugin-sdk");
      for (const auto& s : ss.spans()) spans.push_back(&s);
    }
  }
  ASSERT_EQ(spans.size(), 2u);
  // Spans are exported in the order they end. The child ended before the root, so it comes first.
  const auto& c = *spans[0];
  const auto& r = *spans[1];
  EXPECT_EQ(c.name(), "HTTP Outgoing Request");
  EXPECT_EQ(c.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(c.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c.status().message(), "error with HTTP status code 500");
  EXPECT_EQ(c.trace_id(), r.trace_id());
  EXPECT_EQ(c.parent_span_id(), r.span_id());
  // IDs travel as raw bytes, not hex text: 16 for a trace and 8 for a span.
  EXPECT_EQ(r.trace_id().size(), 16u);
  EXPECT_EQ(r.span_id().size(), 8u);
  // An empty parent ID marks the root of the trace.
  EXPECT_TRUE(r.parent_span_id().empty());
  // The attribute was set as the integer 7; AttrText gives its value as text.
  EXPECT_EQ(AttrText(r.attributes(), "org_id"), "7");
  ASSERT_EQ(r.events_size(), 1);
  EXPECT_EQ(AttrText(r.events(0).attributes(), "exception.message"), "boom");
  EXPECT_GT(r.end_time_unix_nano(), 0u);
  EXPECT_LE(r.start_time_unix_nano(), r.end_time_unix_nano());
}

TEST(OTLPExport, NothingLeavesWithoutAnAddress) {
  FakeCollector collector;
  Opts opts;  // no address
  ASSERT_TRUE(InitGlobalTracer(opts));
  auto [ctx, span] = DefaultTracer().Start(Context::Background(), "sdk.checkHealth");
  span->End();
  EXPECT_FALSE(span->IsRecording());
  ASSERT_TRUE(GetTracerProvider()->Shutdown(std::chrono::seconds(1)));
  EXPECT_TRUE(collector.Requests().empty());
  // The trace context form stays W3C.
  EXPECT_EQ(GetTextMapPropagator()->Fields(), (std::vector<std::string>{"traceparent", "tracestate"}));
}

TEST(TracerSetup, SamplerTypesAndFailures) {
  Opts opts;
  opts.address = "127.0.0.1:1";
  struct Case {
    const char* type;
    double param;
    const char* description;
  };
  // Each configured sampler ends up as the root of a ParentBased one, so it decides only for spans
  // without a parent. "const" with 0 turns sampling off, and "remote" uses its parameter here as a
  // plain ratio, 0.5.
  const Case cases[] = {
      {"", 1, "ParentBased{root:AlwaysOnSampler}"},
      {"const", 0, "ParentBased{root:AlwaysOffSampler}"},
      {"probabilistic", 0.25, "ParentBased{root:TraceIDRatioBased{0.25}}"},
      {"rateLimiting", 5, "ParentBased{root:RateLimiting{5}}"},
      {"remote", 0.5, "ParentBased{root:TraceIDRatioBased{0.5}}"},
  };
  for (const Case& c : cases) {
    opts.sampler_type = c.type;
    opts.sampler_param = c.param;
    auto s = NewSampler(opts, log::Default());
    ASSERT_TRUE(s) << c.type;
    EXPECT_EQ((*s)->Description(), c.description);
  }
  opts.sampler_type = "sometimes";
  auto bad = NewTracerProvider(opts, log::Default());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "new trace provider: invalid sampler type \"sometimes\"");

  // Back to a valid sampler type, so that the propagation format is the only thing left to fail.
  opts.sampler_type = "const";
  opts.propagation = "b3";
  auto st = InitGlobalTracer(opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "new propagator format: unsupported propagation format \"b3\"");
}

}  // namespace
}  // namespace kv::sdk::tracing
