// The query model read straight from simdjson's parse must give what the
// general decoder (a nlohmann document, then member lookups) gives: the same
// record, or the same error text.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "base/json_reader.h"

namespace kv::azmon::dataquery {
namespace {

Result<AzureMonitorQuery> decodeGenerally(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  AzureMonitorQuery query;
  if (auto st = DecodeValue(*doc, query, ""); !st) return std::unexpected(st.error());
  return query;
}

// Checks that the direct decoder answers (or leaves the text to the general
// path, as `direct` says) and that its answer is the general decoder's.
void expectSameAsGeneral(std::string_view text, bool direct) {
  const auto general = decodeGenerally(text);
  const auto fast = DecodeAzureMonitorQueryDirect(text);
  ASSERT_EQ(fast.has_value(), direct) << (direct ? "left to the general path" : "answered directly");
  // The entry point decodes into the record it returns, and, for a text
  // left to the general path, after the direct reading may have filled part
  // of it: both ways must still give the general decoder's answer.
  const auto entry = DecodeAzureMonitorQuery(text);
  for (const auto* got : {fast ? &*fast : &entry, &entry}) {
    ASSERT_EQ(got->has_value(), general.has_value())
        << (*got ? "decoded; the general decoder failed with: " + general.error().Message()
                 : "failed with: " + got->error().Message());
    if (general) {
      EXPECT_EQ(**got, *general);
      EXPECT_EQ(EncodeAzureMonitorQuery(**got), EncodeAzureMonitorQuery(*general));
    } else {
      EXPECT_EQ(got->error().Message(), general.error().Message());
    }
  }
}

struct DirectCase {
  const char* name;
  std::string json;
  bool direct = true;
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

// A document nested `levels` deep in its passed-through member, around
// `inner` (nothing: the innermost list is empty).
std::string nested(size_t levels, std::string_view inner = "") {
  const size_t lists = levels - 2;  // inside the document's object and the outer list
  return R"({"datasource":[)" + std::string(lists, '[') + std::string(inner) + std::string(lists, ']') + "]}";
}

std::vector<DirectCase> cases() {
  return {
      {"Metrics",
       R"({"refId":"A","queryType":"Azure Monitor","subscription":"s","azureMonitor":{"resources":[{"subscription":"s",
         "resourceGroup":"rg","metricNamespace":"Microsoft.Compute/virtualMachines","resourceName":"vm","region":"we"}],
         "metricNamespace":"Microsoft.Compute/virtualMachines","metricName":"Percentage CPU","aggregation":"Average",
         "timeGrain":"PT1M","dimensionFilters":[{"dimension":"host","operator":"eq","filters":["*"]}]}})"},
      {"Empty", "{}"},
      {"TopLevelNull", "null"},
      {"TopLevelList", R"([{"refId":"A"}])"},
      {"TopLevelText", R"("A")"},
      {"MissingMembersAndNulls",
       R"({"azureMonitor":{"timeGrain":"","aggregation":null,"resources":[null,{}],"dimensionFilters":[{"filters":null}]},
         "hide":null,"datasource":null,"subscriptions":[null,"s"]})"},
      {"KeysOfAnyCase", R"({"REFID":"A","AzureMonitor":{"MetricName":"m","Resources":[{"RESOURCENAME":"vm"}]}})"},
      {"ExactKeyWins", R"({"Subscription":"other","subscription":"exact","SUBSCRIPTION":"third"})"},
      {"OfKeysDifferingInCaseTheFirstInOrderWins", R"({"Subscription":"b","SUBSCRIPTION":"a","subScription":"c"})"},
      {"RepeatedKeyKeepsTheLast", R"({"refId":"A","refId":"B","azureMonitor":{"top":"1","top":"2"}})"},
      {"RepeatedKeyOfTheWrongTypeFirst", R"({"refId":5,"refId":"B"})"},
      {"RepeatedKeyOfTheWrongTypeLast", R"({"refId":"B","refId":5})"},
      {"RepeatedFoldedKeys", R"({"RefId":"a","REFID":"b","RefId":"c"})"},
      {"ExactNullHidesAFoldedKey", R"({"subscription":null,"Subscription":"s"})"},
      {"EscapedKey", R"({"\u0072efId":"A","azure\u004Donitor":{"metricName":"\u00e9"}})"},
      {"NonASCIIKeysMatchOnlyExactly", R"({"refİd":"x","réfId":"y"})"},
      {"MoreMembersThanAReaderGathers",
       [] {
         std::string doc = R"({"refId":"first")";
         for (int i = 0; i < 40; ++i) doc += R"(,"unknown)" + std::to_string(i) + R"(":)" + std::to_string(i);
         return doc + R"(,"REFID":"folded","refId":"last","azureMonitor":{"top":"1"}})";
       }()},
      {"UnknownMembersOfEveryKind", R"({"x":{"y":[1,2.5,-3,true,null,"z",{"k":[]}]},"refId":"A"})"},
      {"NumberForText", R"({"azureMonitor":{"metricName":5}})"},
      {"TextForBoolean", R"({"hide":"yes"})"},
      {"ObjectForList", R"({"azureMonitor":{"resources":{"resourceName":"x"}}})"},
      {"TextInsideAList", R"({"azureMonitor":{"resources":[{}, "vm"]}})"},
      {"ListForObject", R"({"azureMonitor":[]})"},
      {"FractionForInteger", R"({"azureMonitor":{"allowedTimeGrainsMs":[60000, 1.5]}})"},
      {"ExponentForInteger", R"({"azureMonitor":{"allowedTimeGrainsMs":[1e3]}})"},
      {"IntegersAtTheEdges", R"({"azureMonitor":{"allowedTimeGrainsMs":[9223372036854775807,-9223372036854775808,0]}})"},
      {"IntegerJustTooLarge", R"({"azureMonitor":{"allowedTimeGrainsMs":[9223372036854775808]}})"},
      {"IntegerTooLargeForSixtyFourBits", R"({"azureMonitor":{"allowedTimeGrainsMs":[18446744073709551616]}})", false},
      {"NumbersAsTimeout", R"({"timeout":18446744073709551615})"},
      {"NegativeZeroTimeout", R"({"timeout":-0})"},
      {"TextForTimeout", R"({"timeout":"30"})"},
      {"NegativeZeroInThePassedThroughValue", R"({"datasource":{"n":-0}})", false},
      {"ZeroInThePassedThroughValue", R"({"datasource":{"n":0,"s":"-0"}})"},
      {"TwoErrorsReportTheFirstMember", R"({"azureMonitor":{"top":1},"refId":2})"},
      {"DeepInBuilder", R"({"azureLogAnalytics":{"builderQuery":{"orderBy":{"expressions":[{"order":1}]}}}})"},
      {"BuilderOfEveryPart",
       R"({"azureLogAnalytics":{"query":"T","builderQuery":{"from":{"property":{"type":"string","name":"T"},"type":"p"},
         "columns":{"columns":["a"],"type":"c"},"limit":10,"fuzzySearch":{"expressions":[],"type":"and"},
         "reduce":{"expressions":[{"property":{"name":"a","type":"t"},"reduce":{"name":"sum","type":"f"},
           "parameters":[{"value":"1","fieldType":"n","type":"p"}],"focus":true}],"type":"r"},
         "groupBy":{"expressions":[{"property":{"name":"g","type":"t"},"interval":{"name":"1h","type":"i"}}],"type":"g"},
         "orderBy":{"expressions":[{"property":{"name":"a","type":"t"},"order":"desc","type":"o"}],"type":"o"}}}})"},
      {"TemplateVariable", R"({"korvaneTemplateVariableFn":{"kind":"MetricNamesQuery","rawQuery":"raw",
         "subscription":"s","resourceGroup":"g","resourceName":"n","metricNamespace":"ns","extra":1}})"},
      {"TemplateVariableUnknownKind", R"({"korvaneTemplateVariableFn":{"kind":"NoSuchQuery","subscription":"s"}})"},
      {"TemplateVariableNumericKind", R"({"korvaneTemplateVariableFn":{"kind":7}})"},
      {"TemplateVariableKindOfOtherCase", R"({"korvaneTemplateVariableFn":{"Kind":"WorkspacesQuery"}})"},
      {"TemplateVariableRepeatedKind",
       R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","kind":"SubscriptionsQuery"}})"},
      {"TemplateVariableNotAnObject", R"({"korvaneTemplateVariableFn":"SubscriptionsQuery"})"},
      {"TemplateVariableMemberOfWrongType",
       R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","subscription":["s"]}})"},
      {"LegacyFlatFields", R"({"resourceGroup":"g","namespace":"n","resource":"r","region":"we","customNamespace":"c",
         "metricName":"m","dimension":"d","query":"q","keepCookies":["k"]})"},
      {"NestedAtTheBound", nested(1000)},
      {"NestedAtTheBoundAroundANumber", nested(1000, "1")},
      {"NestedPastTheBound", nested(1001), false},
      {"NestedPastTheBoundAroundANumber", nested(1001, "1"), false},
      {"NestedFarPastTheBound", nested(1025, "1"), false},
      {"NotJSON", R"({"refId": )", false},
      {"TrailingText", R"({"refId":"A"} x)", false},
      {"BrokenTextInAnUnknownMember", "{\"x\":\"\xff\"}", false},
      {"LongerThanTheKeptParserTakes", R"({"refId":")" + std::string(20000, 'a') + R"("})", false},
  };
}

class DirectDecode : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectDecode, GivesWhatTheGeneralDecoderGives) { expectSameAsGeneral(GetParam().json, GetParam().direct); }

INSTANTIATE_TEST_SUITE_P(Cases, DirectDecode, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every member of a rich document in turn replaced by values of each JSON
// type and its key written in capitals: the direct decoder takes all of
// them and agrees with the general one on each.
TEST(DirectDecode, AgreesOnEveryMemberOfEveryTypeAndCase) {
  std::vector<std::string> bases;
  for (const char* name : {"case_and_nulls", "every_service", "legacy_fields", "two_vms"}) {
    std::ifstream in(std::string(KV_SOURCE_DIR "/fuzz/corpus/azure_monitor_query/") + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty()) << name;
    bases.push_back(text.str());
  }
  const std::vector<nlohmann::json> replacements = {nullptr, 1,  -2, 2.5, "x", true, nlohmann::json::array(),
                                                    nlohmann::json::object(), nlohmann::json::array({nullptr, "y", 3})};
  for (const std::string& base_text : bases) {
    const nlohmann::json doc = nlohmann::json::parse(base_text);
    // Every member's place, as JSON pointers into the document.
    std::set<std::string> places;
    const nlohmann::json flat = doc.flatten();
    for (const auto& [path, value] : flat.items()) {
      for (auto p = nlohmann::json::json_pointer(path); !p.empty(); p = p.parent_pointer()) places.insert(p.to_string());
    }
    ASSERT_FALSE(places.empty()) << base_text;
    for (const std::string& pointer : places) {
      const nlohmann::json::json_pointer place(pointer);
      for (const auto& r : replacements) {
        nlohmann::json changed = doc;
        changed[place] = r;
        SCOPED_TRACE(changed.dump());
        expectSameAsGeneral(changed.dump(), true);
      }
      if (place.back().empty() || std::isdigit(static_cast<unsigned char>(place.back()[0]))) continue;
      // The same member under its key in capitals, beside the original.
      nlohmann::json changed = doc;
      std::string upper = place.back();
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      changed[place.parent_pointer() / upper] = "other";
      SCOPED_TRACE(changed.dump());
      expectSameAsGeneral(changed.dump(), true);
    }
  }
}

}  // namespace
}  // namespace kv::azmon::dataquery
