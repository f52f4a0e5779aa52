// Traces through the real executable: every call gets a server span that
// continues the host's trace, with the plugin's own spans of the call below
// it, exported to the collector the host names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "azure_plugin_session.h"
#include "tests/support/fake_collector.h"

namespace {

using kv::test::AttrText;
using Span = kv::test::FakeCollector::Span;

const std::string kHostTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kHostSpan = "00f067aa0ba902b7";

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

const Span* named(const std::vector<Span>& spans, const std::string& name) {
  auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.name() == name; });
  return it == spans.end() ? nullptr : &*it;
}

// Whether `span` lies below the span `ancestor_id` of its trace.
bool below(const std::vector<Span>& spans, const Span& span, const std::string& ancestor_id) {
  std::string parent = span.parent_span_id();
  for (size_t hops = 0; hops < spans.size() && !parent.empty(); ++hops) {
    if (parent == ancestor_id) return true;
    auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
      return s.span_id() == parent && s.trace_id() == span.trace_id();
    });
    if (it == spans.end()) return false;
    parent = it->parent_span_id();
  }
  return false;
}

class ServerTracing : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    extra_env_ = {{"KV_INSTANCE_OTLP_ADDRESS", collector_.Address()}, {"KV_INSTANCE_OTLP_PROPAGATION", "w3c"}};
    AzurePluginSession::SetUp();
  }
  kv::test::FakeCollector collector_;
};

TEST_F(ServerTracing, ServerSpanContinuesTheHostTraceAndHoldsThePluginSpans) {
  session_->metadata["traceparent"] = "00-" + kHostTrace + "-" + kHostSpan + "-01";
  auto answer = session_->QueryData(e2e::SingleVMMetricsRequest("9f8e7d6c-5b4a-4321-9876-0123456789ab"));
  ASSERT_TRUE(answer) << answer.error().Message();
  session_->metadata.clear();
  ASSERT_TRUE(session_->CollectMetrics());

  // Spans leave at the latest when tracing is flushed on the way out.
  ASSERT_TRUE(session_->Shutdown());
  session_.reset();
  ASSERT_TRUE(collector_.WaitForSpans(
      [](const std::vector<Span>& spans) {
        return named(spans, "pluginv2.Data/QueryData") && named(spans, "sdk.queryData") &&
               named(spans, "pluginv2.Diagnostics/CollectMetrics");
      },
      std::chrono::seconds(20)));
  const std::vector<Span> spans = collector_.Spans();

  const Span* server = named(spans, "pluginv2.Data/QueryData");
  EXPECT_EQ(server->kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(hex(server->trace_id()), kHostTrace);
  EXPECT_EQ(hex(server->parent_span_id()), kHostSpan);
  EXPECT_EQ(AttrText(server->attributes(), "rpc.system"), "grpc");
  EXPECT_EQ(AttrText(server->attributes(), "rpc.service"), "pluginv2.Data");
  EXPECT_EQ(AttrText(server->attributes(), "rpc.method"), "QueryData");
  EXPECT_EQ(AttrText(server->attributes(), "rpc.grpc.status_code"), "0");

  // The plugin's own spans: the call right below the server span, and the
  // requests to Azure further down.
  const Span* call = named(spans, "sdk.queryData");
  EXPECT_EQ(call->trace_id(), server->trace_id());
  EXPECT_EQ(call->parent_span_id(), server->span_id());
  int outgoing = 0;
  for (const auto& s : spans) {
    if (s.name() != "HTTP Outgoing Request" || s.trace_id() != server->trace_id()) continue;
    EXPECT_TRUE(below(spans, s, call->span_id())) << "an outgoing request outside the call";
    ++outgoing;
  }
  EXPECT_GT(outgoing, 0) << "no request to Azure was traced";

  // A call without the host's trace context starts a trace of its own.
  const Span* metrics = named(spans, "pluginv2.Diagnostics/CollectMetrics");
  EXPECT_NE(metrics->trace_id(), server->trace_id());
  EXPECT_TRUE(metrics->parent_span_id().empty());
}

}  // namespace
