// Decoding of batch answers and their frames per query: legends of their
// own, per-metric error codes, resource IDs in any letter case.
#include "azuremonitor/metrics/batch_frames.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "sdk/data/field.h"
#include "sdk/data/frame.h"
#include "tests/support/log_capture.h"

namespace kv::azmon::metrics {
namespace {

using nlohmann::json;

const std::string kA = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-a";
const std::string kB = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-b";

// The localized name differs from the plain one so that a check can tell which was used: field
// names and legends take the localized one, error messages the plain one. An empty error_code
// leaves the key out, which counts as success just like "Success".
json metric(const std::string& name, const std::string& error_code, const json& points) {
  json m = {{"id", "x"},
            {"type", "Microsoft.Insights/metrics"},
            {"name", {{"value", name}, {"localizedValue", name + " (localized)"}}},
            {"unit", "Percent"},
            {"timeseries", json::array({{{"metadatavalues", json::array()}, {"data", points}}})}};
  if (!error_code.empty()) m["errorCode"] = error_code;
  return m;
}

// The second point has a time but no average; it must come out as a null row and not vanish.
json points(double first) {
  return json::array({{{"timeStamp", "2024-05-01T10:00:00Z"}, {"average", first}},
                      {{"timeStamp", "2024-05-01T10:05:00Z"}}});
}

BuiltQueryPtr query(const std::string& ref_id, const std::vector<std::string>& ids, const std::string& alias) {
  auto q = std::make_shared<types::AzureMonitorQuery>();
  q->RefID = ref_id;
  q->Alias = alias;
  q->Params.Set("aggregation", "Average");
  q->Params.Set("metricnames", "Percentage CPU");
  q->Subscription = "sub-1";
  for (const auto& id : ids) {
    // Takes what follows the last slash, "vm-a" for kA. The map key is lower case so that answers
    // match in any spelling, while the name keeps the query's spelling for legends.
    const std::string name = id.substr(id.rfind('/') + 1);
    q->Resources[base::ToLower(id)] = {.ResourceGroup = "rg", .ResourceName = name};
  }
  return q;
}

// Builds the input through the real decoder, so these tests run from the answer's text to its
// frames. If decoding fails, the test is marked as failed and the result stays without values, so
// an unset answer is not read.
batchResult decoded(const json& body, std::vector<BuiltQueryPtr> queries) {
  batchResult r;
  auto answer = decodeBatchResponse(body.dump(), "average");
  EXPECT_TRUE(answer) << answer.error().Message();
  if (answer) r.Response = std::move(*answer);
  r.StatusCode = 200;
  r.Batch.Queries = std::move(queries);
  return r;
}

std::string legendOf(const sdk::data::Frame& f) { return f.Fields.at(1)->Config->DisplayName; }

TEST(BatchFrames, QueriesSharingAResourceGetTheirOwnLegends) {
  // Azure answers the IDs in its own letter case.
  const json body = {{"values",
                      {{{"resourceid", base::ToUpper(kA)},
                        {"namespace", "Microsoft.Compute/virtualMachines"},
                        {"value", {metric("Percentage CPU", "Success", points(1.5))}}},
                       {{"resourceid", kB}, {"value", {metric("Percentage CPU", "", points(2.5))}}}}}};
  auto r = decoded(body, {query("A", {kA, kB}, "{{resourcename}} {{metric}}"), query("B", {kA}, "B {{namespace}}")});
  auto sink = std::make_shared<kv::test::LogCapture>();
  batchFrames got = parseBatchResponse(r, "https://portal", "Production", sdk::log::Logger(sink));
  EXPECT_TRUE(got.Errors.empty());
  ASSERT_EQ(got.Frames.size(), 3u);
  struct Want {
    std::string ref_id, legend, resource_name;
    double first;
  };
  // Frames follow the resources of the answer and, within one resource, the order of the queries:
  // vm-a for A and B, then vm-b for A. The resourceName label copies the answer's spelling, hence
  // VM-A.
  const std::vector<Want> wants = {
      // The legend's resource name is the query's own record of the resource.
      {"A", "vm-a Percentage CPU (localized)", "VM-A", 1.5},
      {"B", "B Microsoft.Compute/virtualMachines", "VM-A", 1.5},
      {"A", "vm-b Percentage CPU (localized)", "vm-b", 2.5},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& f = *got.Frames[i];
    EXPECT_EQ(f.RefID, wants[i].ref_id) << i;
    EXPECT_EQ(legendOf(f), wants[i].legend) << i;
    const auto& value = *f.Fields.at(1);
    EXPECT_EQ(value.Labels->at("resourceName"), wants[i].resource_name) << i;
    ASSERT_EQ(value.Len(), 2u);
    EXPECT_EQ(value.Get<double>(0), wants[i].first);
    EXPECT_TRUE(value.NilAt(1));
    EXPECT_EQ(value.Config->Unit, "percent");
  }
  // The two queries' frames of one series have columns of their own.
  EXPECT_NE(got.Frames[0]->Fields[1].get(), got.Frames[1]->Fields[1].get());
  // The legend sits in the value field's Config, so one column shared by A and B could show just
  // one of their two legends.
  EXPECT_NE(got.Frames[0]->Fields[0].get(), got.Frames[1]->Fields[0].get());
}

// A should get two frames from kA, Percentage CPU and Network, and two failures: Disk on kA and
// Percentage CPU on kB. B asked for kB alone and gets that one error and no frame. An ID that no
// query named is logged and skipped without failing a query.
TEST(BatchFrames, ErrorCodesFailTheirMetricOnly) {
  const json body = {{"values",
                      {{{"resourceid", kA},
                        {"value",
                         {metric("Percentage CPU", "Success", points(1)), metric("Disk", "Throttled", points(2)),
                          metric("Network", "", points(3))}}},
                       {{"resourceid", kB}, {"value", {metric("Percentage CPU", "ResourceNotFound", points(4))}}},
                       {{"resourceid", "/subscriptions/sub-1/unknown"}, {"value", {metric("x", "", points(5))}}}}}};
  auto r = decoded(body, {query("A", {kA, kB}, ""), query("B", {kB}, "")});
  auto sink = std::make_shared<kv::test::LogCapture>();
  batchFrames got = parseBatchResponse(r, "https://portal", "", sdk::log::Logger(sink));
  ASSERT_EQ(got.Frames.size(), 2u);
  EXPECT_EQ(got.Frames[0]->Fields[1]->Name, "Percentage CPU (localized)");
  EXPECT_EQ(got.Frames[1]->Fields[1]->Name, "Network (localized)");
  ASSERT_EQ(got.Errors.size(), 2u);
  // A query's failures are joined into one error, a line for each, in the order of the answer. The
  // ID has the answer's spelling, not that of the lower-case key.
  EXPECT_EQ(got.Errors.at("A").Message(),
            "metric \"Disk\" for resource \"" + kA + "\": Throttled\nmetric \"Percentage CPU\" for resource \"" + kB +
                "\": ResourceNotFound");
  EXPECT_EQ(got.Errors.at("B").Message(),
            "metric \"Percentage CPU\" for resource \"" + kB + "\": ResourceNotFound");
  // BatchExecutorTest looks for this same text to show that nothing was skipped. Change the
  // wording in both places together, or that check passes without checking.
  auto skipped = sink->Messages("batch response contained a resource ID not present in any query; skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["@level"], "warn");
  EXPECT_EQ(skipped[0]["resourceID"], "/subscriptions/sub-1/unknown");
}

TEST(DecodeBatchResponse, FailuresNameThePlace) {
  struct Case {
    std::string body, want;
  };
  // The messages are compared as prefixes, because after the stray x in the last body the parser's
  // own words follow. The path grows with the nesting, so the third case names the bad point by
  // its index in each list.
  const std::vector<Case> cases = {
      {R"({"values":{}})", "failed to unmarshal batch response: values: found an object, want a list"},
      {R"({"values":[{"resourceid":5}]})", "failed to unmarshal batch response: values[0].resourceid: found a number, want a text"},
      {R"({"values":[{"value":[{"timeseries":[{"data":[{"average":1}]}]}]}]})",
       "failed to unmarshal batch response: values[0].value[0].timeseries[0].data[0]: the data point has no timeStamp"},
      {R"({"values":[]} x)", "failed to unmarshal batch response: "},
  };
  for (const auto& c : cases) {
    auto got = decodeBatchResponse(c.body, "average");
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  // A JSON null counts as an answer without values, not as a broken one.
  auto empty = decodeBatchResponse("null", "average");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Values.empty());

  // The resource manager's batch answer keeps each body as it was written.
  auto arm = decodeARMBatchResponse(
      R"({"responses":[{"name":"A-0","httpStatusCode":404,"content":{"error": {"code":"NotFound"}}},)"
      R"({"name":"A-1","HTTPSTATUSCODE":200,"content":"text" }]})");
  // The second entry writes its status key in capitals: keys are matched without regard to letter
  // case.
  ASSERT_TRUE(arm) << arm.error().Message();
  ASSERT_EQ(arm->responses.size(), 2u);
  EXPECT_EQ(arm->responses[0].name, "A-0");
  EXPECT_EQ(arm->responses[0].httpStatusCode, 404);
  // The blank after the "error" key survives, which shows that the content is cut from the text
  // and not parsed and written again. For the same reason the text content below keeps its quotes.
  EXPECT_EQ(arm->responses[0].content, R"({"error": {"code":"NotFound"}})");
  EXPECT_EQ(arm->responses[1].httpStatusCode, 200);
  EXPECT_EQ(arm->responses[1].content, R"("text")");
  auto bad = decodeARMBatchResponse(R"({"responses":[{"httpStatusCode":"x"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to unmarshal ARM batch response: responses[0].httpStatusCode: found a text, want a number");
}

}  // namespace
}  // namespace kv::azmon::metrics
