// The data points read straight from the answer's bytes: every list reads
// as the general decoder reads it (the same columns or the same failure),
// and Azure's own form is the one read that way.
#include "azuremonitor/metrics/point_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "azuremonitor/metrics/parse_response.h"
#include "bench/metric_points.h"

namespace kv::azmon::metrics {
namespace {

namespace data = sdk::data;

constexpr const char* kMembers[] = {"average", "total", "count", "maximum", "minimum"};

std::string answerWith(const std::string& list) {
  return R"({"value":[{"name":{"localizedValue":"m"},"timeseries":[{"data":)" + list +
         R"(,"metadatavalues":[]},{"data":[{"timeStamp":"2024-05-01T10:00:00Z","average":1}]}]}]})";
}

// The columns of every series, or the failure, as one text.
std::string readOut(const Result<MetricsAnswer>& answer) {
  if (!answer) return "error: " + answer.error().Message();
  std::string out;
  for (const SeriesColumns& s : answer->Series) {
    out += "series " + std::to_string(s.Time->Len()) + "/" + std::to_string(s.Value->Len()) + ":";
    for (size_t i = 0; i < s.Time->Len(); ++i) {
      out += " " + std::to_string(s.Time->Get<data::Time>(i).time_since_epoch().count()) + "=";
      if (i >= s.Value->Len()) continue;
      if (s.Value->NilAt(i)) {
        out += "null";
      } else {
        // The bits, so that -0 and 0 differ.
        const double v = s.Value->Get<double>(i);
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        out += std::to_string(bits);
      }
    }
    out += "\n";
  }
  return out;
}

void expectSameAsGeneral(const std::string& body, const std::string& what) {
  for (const char* member : kMembers) {
    const std::string general = readOut(decodeMetricsResponse(body, member, PointReading::kGeneral));
    for (PointReading way : {PointReading::kPlainFirst, PointReading::kByShape}) {
      ASSERT_EQ(readOut(decodeMetricsResponse(body, member, way)), general)
          << what << " (" << member << ", way " << static_cast<int>(way) << ")\n" << body;
    }
  }
}

// Whether the list reads straight from its bytes for "average". The list
// is given as the decoder gives it: in a buffer with a NUL and room after it.
bool readsPlain(const std::string& list) {
  std::string buffer;
  buffer.reserve(list.size() + 64);
  buffer = list;
  SeriesColumns s;
  auto times = s.Time->Appender<data::Time>();
  auto values = s.Value->Appender<double>();
  AzureTimeReader reader;
  return readPlainPoints(buffer.data(), "average", reader, times, values);
}

TEST(PlainPoints, ReadAsTheGeneralDecoderReads) {
  const std::string t = R"("timeStamp":"2024-05-01T10:00:00Z")";
  const std::string t2 = R"("timeStamp":"2024-05-01T10:01:00Z")";
  struct Case {
    std::string list;
    bool plain;  // read straight from the bytes (for "average")
  };
  std::vector<Case> cases = {
      // Azure's form and its variations that stay plain.
      {"[]", true},
      {"[ \n]", true},
      {"[{" + t + R"(,"average":1.5,"minimum":1,"maximum":2,"total":3,"count":2}]", true},
      {"[{" + t + "},{" + t2 + R"(,"average":null}])", true},
      {"[{" + t + R"(,"count":4},{)" + t2 + R"(,"average":-0}])", true},
      {"[ {\n\t" + t + " , \"average\" :\r 2 } ,{" + t2 + R"(,"average":3} ])", true},
      {std::string("[{") + R"("average":7,)" + t + "}]", true},
      {"[{" + t + R"(,"average":1,"average":null},{)" + t2 + R"(,"average":null,"average":5}])", true},
      {"[{" + t + "," + t2 + R"(,"average":1}])", true},
      {"[{" + t + R"(,"other":1,"total":null}])", true},
      {"[{" + t +
           R"(,"average":123456789012345678901234567890,"count":1E+5},{)" + t2 +
           R"(,"average":-1.25e-3},{"timeStamp":"2024-05-02T00:00:00Z","average":0.1}])",
       true},
      {"[{" + t + R"(,"average":1e-400}])", true},
      {"[{\"timeStamp\":\"1969-12-31T23:59:59Z\",\"average\":1},{\"timeStamp\":\"9999-12-31T23:59:59Z\"}]", true},
      // Left to the general decoder: it decides what these mean or how they fail.
      {"[{" + t + R"(,"average":1e400}])", false},
      {"[{" + t + R"(,"Average":1}])", false},
      {"[{\"TIMESTAMP\":\"2024-05-01T10:00:00Z\",\"average\":1}]", false},
      {"[{\"time\\u0053tamp\":\"2024-05-01T10:00:00Z\",\"average\":1}]", false},
      {"[{" + t + R"(,"a\"b":1}])", false},
      {"[{\"timeStamp\":\"2024-05-01T10:00:00.5Z\",\"average\":1}]", false},
      {"[{\"timeStamp\":\"2024-05-01T10:00:00+02:00\",\"average\":1}]", false},
      {"[{\"timeStamp\":\"2024-02-30T10:00:00Z\",\"average\":1}]", false},
      {"[{\"timeStamp\":\"yesterday\",\"average\":1}]", false},
      {"[{\"timeStamp\":\"2024-05-01T10:00:00Z\\u0000\",\"average\":1}]", false},
      {"[{\"timeStamp\":1,\"average\":1}]", false},
      {"[{" + t + R"(,"average":"1"}])", false},
      {"[{" + t + R"(,"average":true}])", false},
      {"[{" + t + R"(,"extra":"text"}])", false},
      {"[{" + t + R"(,"extra":{}}])", false},
      {"[{" + t + R"(,"extra":[1]}])", false},
      {"[{" + t + R"(,"extra":false}])", false},
      {"[{\"average\":1}]", false},
      {"[{}]", false},
      {"[1]", false},
      {"[null]", false},
      {"[[]]", false},
      {"[{" + t + R"(,}])", false},
      {"[{" + t + R"(}, ])", false},
      {"[{" + t + R"(} {)" + t2 + "}]", false},
      {"[{" + t + R"( "average":1}])", false},
      {"[{\"timeStamp\" \"2024-05-01T10:00:00Z\"}]", false},
      {"[{" + t + "]", false},
      {"[{" + t + "}}", false},
  };
  // Values that are no JSON number, as the value asked for and as another member.
  for (const char* bad : {"01", "1.", ".5", "+1", "-", "1e", "1x", "1 2", "1.5.5", "--1", "NaN", "nul", "nulll"}) {
    for (const char* member : {"average", "count"}) {
      cases.push_back({"[{" + t + ",\"" + member + "\":" + bad + "}]", false});
    }
  }
  for (const Case& c : cases) {
    EXPECT_EQ(readsPlain(c.list), c.plain) << c.list;
    expectSameAsGeneral(answerWith(c.list), c.list);
  }
  // Cut short inside the list, at every byte.
  const std::string list = "[{" + t + R"(,"average":1.5,"count":2},{)" + t2 + R"(,"average":null}])";
  for (size_t cut = 1; cut < list.size(); ++cut) {
    const std::string body = R"({"value":[{"timeseries":[{"data":)" + list.substr(0, cut);
    expectSameAsGeneral(body, "cut at " + std::to_string(cut));
  }
}

// Reading the bytes pays where points carry members the query does not use.
TEST(PlainPoints, ShapeChoosesTheWay) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"([{"timeStamp":"2024-05-01T10:00:00Z","average":1,"count":2},{"timeStamp":"2024-05-01T10:01:00Z"}])", true},
      {R"([{"timeStamp":"2024-05-01T10:00:00Z","average":1},{"timeStamp":"2024-05-01T10:01:00Z","a":1,"b":2}])",
       false},
      {R"([{"timeStamp":"2024-05-01T10:00:00Z"}])", false},
      {"[]", false},
      {"[ ]", false},
      // Judged by the first point alone, and by no byte past the document.
      {R"([{"timeStamp":"2024-05-01T10:00:00Z","average":1},{"a":1,"b":2,"c":3}])", false},
      {R"([{"timeStamp":"2024-05-01T10:00:00Z","average":1,"count":2)", true},
      {R"([{"timeStamp":"2024-05-01T10:00:00Z","average":1)", false},
      {"[{" + std::string(300, ' ') + R"("a":1,"b":2,"c":3}])", false},
  };
  for (const auto& [list, more] : cases) {
    EXPECT_EQ(pointsCarryMore(list.data(), list.data() + list.size()), more) << list;
  }
}

// Azure's answers with one byte changed anywhere in their points: each
// reads, or fails, as the general decoder has it.
TEST(PlainPoints, ChangedBytesReadAsTheGeneralDecoderReads) {
  std::string list = "[";
  bench::AppendDataPoints(list, 3, 6);
  list += "]";
  const std::string body = answerWith(list);
  const size_t first = body.find('[', body.find("\"data\""));
  const size_t last = first + list.size();
  const std::string bytes = "{}[],:\" \\-+.0123456789eEnultrfasx\x01";
  std::mt19937 rng(25);
  for (int i = 0; i < 3000; ++i) {
    std::string changed = body;
    const size_t at = first + rng() % (last - first);
    changed[at] = bytes[rng() % bytes.size()];
    if (i % 3 == 0) changed.erase(first + rng() % (last - first), 1);
    expectSameAsGeneral(changed, "changed at " + std::to_string(at));
  }
}

TEST(PlainPoints, BatchAnswersReadAsTheGeneralDecoderReads) {
  std::string points = "[";
  bench::AppendDataPoints(points, 5, 200);
  points += "]";
  for (const std::string& list : {points, std::string(R"([{"timeStamp":"2024-05-01T10:00:00.5Z","count":3}])"),
                                  std::string(R"([{"timeStamp":"2024-05-01T10:00:00Z","count":"3"}])")}) {
    const std::string body = R"({"values":[{"resourceid":"/r","value":[{"name":{"value":"m"},"timeseries":[{"data":)" +
                             list + "}]}]}]}";
    for (const char* member : kMembers) {
      auto plain = decodeBatchResponse(body, member, PointReading::kPlainFirst);
      auto general = decodeBatchResponse(body, member, PointReading::kGeneral);
      ASSERT_EQ(static_cast<bool>(plain), static_cast<bool>(general)) << list;
      if (!plain) {
        EXPECT_EQ(plain.error().Message(), general.error().Message());
        continue;
      }
      MetricsAnswer a, b;
      a.Series = std::move(plain->Values.at(0).Metrics.at(0).Series);
      b.Series = std::move(general->Values.at(0).Metrics.at(0).Series);
      EXPECT_EQ(readOut(a), readOut(b)) << member;
      EXPECT_EQ(a.Series.at(0).Time->Len(), list == points ? 200u : 1u);
    }
  }
}

}  // namespace
}  // namespace kv::azmon::metrics
