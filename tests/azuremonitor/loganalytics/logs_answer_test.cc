// The answer of one logs query: notices, result formats, portal links.
#include "azuremonitor/loganalytics/logs_answer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "azuremonitor/loganalytics/log_analytics_meta.h"
#include "azuremonitor/loganalytics/portal_link.h"
#include "base/url_values.h"
#include "sdk/crypto/crypto.h"
#include "sdk/data/frame_meta.h"

namespace kv::azmon::loganalytics {
namespace {

namespace data = sdk::data;

constexpr char kPortal[] = "https://portal.azure.localhost";
constexpr char kWorkspace[] =
    "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.OperationalInsights/workspaces/ws-1";

// Only the portal route is filled: these tests hand over an answer body directly, so no service
// URL or client is needed.
DatasourceInfo datasource() {
  DatasourceInfo ds;
  ds.Routes["Azure Portal"].URL = kPortal;
  return ds;
}

// Each call gives the same text, resource and one-hour range (1704168000 - 1704164400 = 3600 s);
// only the format differs. Tests rely on this when they compute the expected portal link from a
// second call.
types::AzureLogAnalyticsQuery query(std::string format) {
  types::AzureLogAnalyticsQuery q;
  q.RefID = "A";
  q.ResultFormat = std::move(format);
  q.QueryType = "Azure Log Analytics";
  q.Query = "Perf | where CounterName == \"% Processor Time\" | summarize avg(CounterValue) by bin(TimeGenerated, 5m)";
  q.Resources = {kWorkspace};
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1704164400));  // 2024-01-02T03:00:00Z
  q.TimeRange.To = sdk::backend::Time(std::chrono::seconds(1704168000));
  return q;
}

// Keeps the decoded response next to the result, so both live as long as the test looks at them.
struct Answer {
  AzureLogAnalyticsResponse response;
  Result<sdk::backend::DataResponse> result;
};

// Runs decoding, the choice of the primary table and answerLogsQuery in turn. A failure in any of
// the three ends up in result, so a test reads one place whichever step failed.
Answer answer(const std::string& body, const types::AzureLogAnalyticsQuery& q, bool limit_disabled = false) {
  // The result needs some value from the start; each path below overwrites this one.
  Answer a{.response = {}, .result = Fail("not run")};
  auto decoded = DecodeLogAnalyticsResponse(body);
  if (!decoded) {
    a.result = Fail(decoded.error());
    return a;
  }
  // Moved into its final place before the table is looked up in it, because the table is used
  // together with a.response below.
  a.response = std::move(*decoded);
  auto table = GetPrimaryResultTable(a.response);
  if (!table) {
    a.result = Fail(table.error());
    return a;
  }
  a.result = answerLogsQuery(a.response, **table, q, datasource(), {.LogLimitDisabled = limit_disabled},
                             sdk::log::Logger());
  return a;
}

// Inflates in a single call into a fixed 64 KiB buffer. A longer text, or input that is not gzip,
// does not reach Z_STREAM_END and gives the marker string, which makes the caller's comparison
// fail.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 tells zlib to expect a gzip header and trailer
  // instead of the zlib ones.
  inflateInit2(&zs, 15 + 16);
  std::string out(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  // Cuts the zero padding off, leaving just the bytes that inflate wrote.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Requires a frame with both Meta and Custom set, since neither pointer is checked here.
std::string customJSON(const data::Frame& f) {
  base::JsonWriter w;
  f.Meta->Custom->WriteJSON(w);
  return w.Take();
}

// Long form: two times for each of two computers, four rows in all. As a wide series that is two
// rows with the time and one value field per computer.
const std::string kLongSeries = R"({"tables":[{"name":"PrimaryResult","columns":[
    {"name":"TimeGenerated","type":"datetime"},{"name":"Computer","type":"string"},{"name":"avg_CounterValue","type":"real"}],
    "rows":[["2024-01-02T03:00:00Z","web-01",1.5],["2024-01-02T03:00:00Z","web-02",2.5],
            ["2024-01-02T03:05:00Z","web-01",3.5],["2024-01-02T03:05:00Z","web-02",4.5]]}]})";

// Cuts the link at its fixed markers and decodes each piece by itself, so a wrong escape shows up
// in the piece that holds it.
TEST(PortalLink, EncodesTheQueryResourcesAndTimespan) {
  auto q = query("table");
  // The '&' in this name tests both escapes, first the JSON one and then the URL one.
  q.Resources.push_back("/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.OperationalInsights/workspaces/w&2");
  auto link = getQueryUrl(q.Query, q.Resources, kPortal, q.TimeRange);
  ASSERT_TRUE(link.has_value());
  const std::string prefix = std::string(kPortal) +
                             "/#blade/Microsoft_OperationsManagementSuite_Workspace/AnalyticsBlade/initiator/"
                             "AnalyticsShareLinkToQuery/isQueryEditorVisible/true/scope/";
  ASSERT_TRUE(link->starts_with(prefix)) << *link;
  std::string rest = link->substr(prefix.size());
  const size_t query_at = rest.find("/query/");
  const size_t flag_at = rest.find("/isQueryBase64Compressed/true/timespan/");
  ASSERT_NE(query_at, std::string::npos);
  ASSERT_NE(flag_at, std::string::npos);

  // None of these characters may appear raw: a '/' would end the path segment early, and the
  // others come from the JSON text.
  const std::string scope = rest.substr(0, query_at);
  EXPECT_EQ(scope.find_first_of("/{}\":& "), std::string::npos) << scope;
  // JSON writes '&' as \u0026 before the whole is escaped for the URL.
  EXPECT_EQ(base::QueryUnescape(scope), R"({"resources":[{"resourceId":")" + std::string(kWorkspace) +
                                            R"("},{"resourceId":")" + q.Resources[1].substr(0, q.Resources[1].size() - 2) +
                                            R"(\u00262"}]})");

  // 7 is the length of "/query/", so the piece runs from just after that marker up to the start of
  // the next one.
  const std::string encoded = rest.substr(query_at + 7, flag_at - query_at - 7);
  EXPECT_EQ(encoded.find('/'), std::string::npos) << "'/' of Base64 is escaped as %2F in the path segment";
  std::string base64 = encoded;
  // Undoes the one escape expected in this segment, as Base64Decode needs the plain alphabet. Each
  // pass removes one %2F, so the loop ends.
  for (size_t at; (at = base64.find("%2F")) != std::string::npos;) base64.replace(at, 3, "/");
  auto compressed = sdk::crypto::Base64Decode(base64);
  ASSERT_TRUE(compressed.has_value());
  EXPECT_EQ(gunzip(*compressed), q.Query);

  // 39 is the length of the "/isQueryBase64Compressed/true/timespan/" marker. What follows is
  // start and end joined by an escaped '/', with the colons written as %3A.
  EXPECT_EQ(rest.substr(flag_at + 39), "2024-01-02T03%3A00%3A00Z%2F2024-01-02T04%3A00%3A00Z");
}

TEST(PortalLink, Base64PlusAndEqualsStayInThePath) {
  // Find a query whose encoding holds '+', '/' and padding, then check each
  // is written as the path segment escaping wants.
  for (int i = 0; i < 2000; ++i) {
    // Varies the text, "T | take 0", then "T | take 7919", then "T | take 15838", until one
    // encoding shows all three characters.
    const std::string text = "T | take " + std::to_string(i * 7919);
    auto encoded = encodeQuery(text);
    ASSERT_TRUE(encoded.has_value());
    if (encoded->find('+') == std::string::npos || encoded->find('/') == std::string::npos ||
        !encoded->ends_with("=")) {
      continue;
    }
    auto link = getQueryUrl(text, {}, kPortal, {});
    ASSERT_TRUE(link.has_value());
    std::string want = *encoded;
    // Stepping on by 3 skips the %2F just written: "a/b" becomes "a%2Fb" and the search resumes at
    // "b". '+' and '=' are left as they are.
    for (size_t at = 0; (at = want.find('/', at)) != std::string::npos; at += 3) want.replace(at, 1, "%2F");
    EXPECT_NE(link->find("/query/" + want + "/isQueryBase64Compressed/"), std::string::npos) << *link;
    // With no resources the scope is still a full JSON object, {"resources":[]} once unescaped.
    EXPECT_NE(link->find("/scope/%7B%22resources%22%3A%5B%5D%7D/"), std::string::npos) << *link;
    return;
  }
  FAIL() << "no query with '+', '/' and padding in its encoding";
}

// An empty table alone yields no frame at all. The next test shows the contrast: with an error
// beside it, a frame is made to carry the notice.
TEST(LogsAnswer, NoRowsAndNoErrorGivesNoFrames) {
  auto a = answer(R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"a","type":"long"}],"rows":[]}]})",
                  query("table"));
  ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
  EXPECT_TRUE(a.result->Frames.empty());
  EXPECT_FALSE(a.result->Error);
}

// The notice joins the messages from the outside in, separated by spaces. In the second case the
// first detail has no message of its own, so "A", its inner "C" and then the second detail's "D"
// give "A C D". The severity comes from the inner error's severityName.
TEST(LogsAnswer, PartialFailureBecomesANotice) {
  struct Case {
    std::string name;
    std::string rows;
    std::string error;
    data::NoticeSeverity severity;
    std::string text;
  };
  for (const Case& c : {
           Case{"error severity", "[]",
                R"({"message":"A","details":[{"message":"B","innererror":{"message":"C","severityName":"Error"}}]})",
                data::NoticeSeverity::kError, "A B C"},
           Case{"warning severity", R"([[1]])",
                R"({"code":"PartialError","message":"A","details":[{"innererror":{"message":"C","severityName":"Warning"}},{"message":"D"}]})",
                data::NoticeSeverity::kWarning, "A C D"},
       }) {
    SCOPED_TRACE(c.name);
    auto a = answer(R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"a","type":"long"}],"rows":)" + c.rows +
                        R"(}],"error":)" + c.error + "}",
                    query("table"));
    ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
    ASSERT_EQ(a.result->Frames.size(), 1u);
    const data::Frame& f = *a.result->Frames[0];
    ASSERT_TRUE(f.Meta);
    ASSERT_EQ(f.Meta->Notices.size(), 1u);
    EXPECT_EQ(f.Meta->Notices[0].Severity, c.severity);
    EXPECT_EQ(f.Meta->Notices[0].Text, c.text);
    // Without rows the frame exists just for its notice: it has no fields, and its column types
    // are an empty list although the table declares a column.
    if (c.rows == "[]") {
      EXPECT_TRUE(f.Fields.empty());
      EXPECT_EQ(customJSON(f), R"({"azureColumnTypes":[]})");
    }
  }
}

TEST(LogsAnswer, LongTimeSeriesBecomesWideWithThePortalLinkOnEveryField) {
  auto a = answer(kLongSeries, query("time_series"));
  ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
  ASSERT_EQ(a.result->Frames.size(), 1u);
  const data::Frame& f = *a.result->Frames[0];
  ASSERT_EQ(f.Fields.size(), 3u);
  EXPECT_EQ(f.Rows(), 2u);
  EXPECT_EQ(f.Fields[0]->Name, "TimeGenerated");
  EXPECT_EQ(f.Fields[1]->Labels->String(), "Computer=web-01");
  EXPECT_EQ(f.Fields[2]->Labels->String(), "Computer=web-02");
  // Row 1 is the 03:05 sample, and field 2 belongs to web-02, hence 4.5.
  EXPECT_EQ(f.Fields[2]->Get<double>(1), 4.5);
  // The format can be left empty here because the link is built from the text, the resources and
  // the time range alone.
  auto link = getQueryUrl(query("").Query, {kWorkspace}, kPortal, query("").TimeRange);
  ASSERT_TRUE(link.has_value());
  for (const auto& field : f.Fields) {
    ASSERT_TRUE(field->Config) << field->Name;
    ASSERT_EQ(field->Config->Links.size(), 1u) << field->Name;
    EXPECT_EQ(field->Config->Links[0].Title, "View query in Azure Portal");
    EXPECT_TRUE(field->Config->Links[0].TargetBlank);
    EXPECT_EQ(field->Config->Links[0].URL, *link);
  }
  EXPECT_TRUE(f.Meta->PreferredVisualization.empty());
  EXPECT_EQ(customJSON(f), R"({"azureColumnTypes":["datetime","string","real"]})");
}

TEST(LogsAnswer, UnsortedSeriesStayLongWithANotice) {
  std::string body = kLongSeries;
  // Turns the third row's time from 03:05 into 02:55, earlier than the two rows before it. The 9
  // covers just the time up to its 'Z', so the rest of the row is kept.
  body.replace(body.find("03:05:00Z\",\"web-01"), 9, "02:55:00Z");
  auto a = answer(body, query("time_series"));
  ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
  const data::Frame& f = *a.result->Frames[0];
  // All four long rows survive, as the failed reshaping costs a warning and not the answer.
  EXPECT_EQ(f.Rows(), 4u);
  ASSERT_EQ(f.Meta->Notices.size(), 1u);
  EXPECT_EQ(f.Meta->Notices[0].Severity, data::NoticeSeverity::kWarning);
  EXPECT_TRUE(f.Meta->Notices[0].Text.starts_with(
      "could not convert frame to time series, returning raw table: unable to process the data because it is not "
      "sorted in ascending order by time"))
      << f.Meta->Notices[0].Text;
  // The portal link is still put on the fields of the raw table.
  EXPECT_EQ(f.Fields[0]->Config->Links.size(), 1u);
}

TEST(LogsAnswer, LogsCarryTheLinkInTheirMetaAndNoneOnFields) {
  auto a = answer(kLongSeries, query("logs"));
  ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
  const data::Frame& f = *a.result->Frames[0];
  EXPECT_EQ(f.Rows(), 4u) << "logs are never reshaped";
  EXPECT_EQ(f.Meta->PreferredVisualization, "logs");
  for (const auto& field : f.Fields) EXPECT_FALSE(field->Config) << field->Name;
  auto link = getQueryUrl(query("logs").Query, {kWorkspace}, kPortal, query("logs").TimeRange);
  ASSERT_TRUE(link.has_value());
  // The cast gives null when Custom holds some other type, so the pointer is checked before it is
  // read.
  const auto* meta = dynamic_cast<const LogAnalyticsMeta*>(f.Meta->Custom.get());
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->AzurePortalLink, *link);
  EXPECT_EQ(meta->ColumnTypes, (std::vector<std::string>{"datetime", "string", "real"}));
}

// The format "trace" under a logs query type gets no preferred view: it takes the trace query type
// as well, as the next test shows. Each of these formats keeps the four long rows and the field
// link.
TEST(LogsAnswer, PreferredVisualisationByFormat) {
  struct Case {
    std::string format;
    std::string query_type;
    std::string want;
  };
  for (const Case& c : {Case{"table", "Azure Log Analytics", "table"}, Case{"trace", "Azure Log Analytics", ""},
                        Case{"other", "Azure Log Analytics", ""}}) {
    auto q = query(c.format);
    q.QueryType = c.query_type;
    auto a = answer(kLongSeries, q);
    ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
    const data::Frame& f = *a.result->Frames[0];
    EXPECT_EQ(f.Meta->PreferredVisualization, c.want) << c.format;
    EXPECT_EQ(f.Rows(), 4u);
    EXPECT_EQ(f.Fields[1]->Config->Links.size(), 1u);
  }
}

// Calls answerLogsQuery directly, because the answer() helper has no way to pass a TraceLinks
// callback.
TEST(LogsAnswer, TraceQueriesTakeTheirLinksFromTheTraceBuilder) {
  auto q = query("trace");
  q.QueryType = "Azure Traces";
  auto decoded = DecodeLogAnalyticsResponse(kLongSeries);
  ASSERT_TRUE(decoded.has_value());
  int calls = 0;
  LogsAnswerOptions options{.LogLimitDisabled = false,
                            .TraceLinks = [&](data::Frame& f, const types::AzureLogAnalyticsQuery&,
                                              const DatasourceInfo&) -> Status {
                              ++calls;
                              // The preferred view must already be set when the callback runs, so
                              // a builder can rely on the frame's Meta.
                              EXPECT_EQ(f.Meta->PreferredVisualization, "trace");
                              return {};
                            }};
  auto result = answerLogsQuery(*decoded, decoded->Tables[0], q, datasource(), options, sdk::log::Logger());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(result->Frames[0]->Fields[0]->Config) << "no portal link on trace fields";
}

// The column is declared int, and 3000000000 is above the 32-bit maximum of 2147483647. One such
// cell fails the whole query instead of leaving out a row or a value.
TEST(LogsAnswer, ConversionFailureIsTheQuerysError) {
  auto a = answer(R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"a","type":"int"}],"rows":[[3000000000]]}]})",
                  query("table"));
  ASSERT_FALSE(a.result.has_value());
  EXPECT_EQ(a.result.error().Message(), R"(strconv.ParseInt: parsing "3000000000": value out of range)");
}

}  // namespace
}  // namespace kv::azmon::loganalytics
