// The query model read straight from simdjson's parse, and in one pass as
// simdjson's On-Demand parser walks the text, must give what the general
// decoder (a nlohmann document, then member lookups) gives: the same record,
// or the same error text.
#include <fstream>
#include <optional>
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

// Which of the fast decoders a text is expected to be answered by; none:
// either way, as long as what it answers is right.
struct Answered {
  // True demands an answer, false demands that the text be left to the next decoder, and an empty
  // optional drops the check. The defaults are the strict choice: a case that states nothing must
  // be answered by both.
  std::optional<bool> direct = true;
  std::optional<bool> one_pass = true;
};

// Checks that each fast decoder answers (or leaves the text to the next one)
// as `answered` says, and that its answer is the general decoder's.
void expectSameAsGeneral(std::string_view text, Answered answered) {
  // The general decoder is the yardstick. Nothing here says what a text should decode to, only
  // that the other ways agree with it, so a mistake all of them share would pass.
  const auto general = DecodeAzureMonitorQueryGenerally(text);
  const auto direct = DecodeAzureMonitorQueryDirect(text);
  const auto one_pass = DecodeAzureMonitorQueryInOnePass(text);
  if (answered.direct) {
    // The outer optional says whether the decoder took the text at all. A decoding error inside it
    // is an answer too, so wrong types in valid JSON can still count as answered.
    ASSERT_EQ(direct.has_value(), *answered.direct) << (*answered.direct ? "left to the general path" : "answered directly");
  }
  if (answered.one_pass) {
    ASSERT_EQ(one_pass.has_value(), *answered.one_pass)
        << (*answered.one_pass ? "left to the other decoders" : "answered in one pass");
  }
  // The entry point decodes into the record it returns, and, for a text
  // left to the next decoder, after the one before may have filled part of
  // it: every way must still give the general decoder's answer.
  const auto entry = DecodeAzureMonitorQuery(text);
  // A fast decoder that left the text has no result to compare, so its place is taken by the entry
  // point's result. That repeats a check and avoids dereferencing an empty optional.
  for (const auto* got : {direct ? &*direct : &entry, one_pass ? &*one_pass : &entry, &entry}) {
    // Success and failure must agree before either side is read: the lines below take the record
    // or the error on the strength of this check. The message shows the error of whichever side
    // failed.
    ASSERT_EQ(got->has_value(), general.has_value())
        << (*got ? "decoded; the general decoder failed with: " + general.error().Message()
                 : "failed with: " + got->error().Message());
    if (general) {
      EXPECT_EQ(**got, *general);
      // The encoded text is compared besides the records, so that a difference which operator==
      // lets pass but which shows when written out is caught as well.
      EXPECT_EQ(EncodeAzureMonitorQuery(**got), EncodeAzureMonitorQuery(*general));
    } else {
      // The whole text has to match. For a document with several mistakes this also fixes which of
      // them is reported, whatever order a decoder meets them in.
      EXPECT_EQ(got->error().Message(), general.error().Message());
    }
  }
}

struct DirectCase {
  // Also becomes part of the test's name, so it must be unique among the cases and made of letters
  // and digits.
  const char* name;
  std::string json;
  Answered answered;
};

// Left to the general decoder by both fast ones, or by the one pass only.
constexpr Answered kGeneral{false, false};
constexpr Answered kNotInOnePass{true, false};

// GoogleTest finds this by the argument's namespace and uses it to print the parameter. Without it
// a failure would show the bytes of the struct.
void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

// A document nested `levels` deep in its passed-through member, around
// `inner` (nothing: the innermost list is empty).
std::string nested(size_t levels, std::string_view inner = "") {
  // For 1000 levels this gives 998 lists, which with the object and the outer list make 1000. The
  // count is unsigned, so `levels` must be at least 2 or it wraps round to a huge number.
  const size_t lists = levels - 2;  // inside the document's object and the outer list
  return R"({"datasource":[)" + std::string(lists, '[') + std::string(inner) + std::string(lists, ']') + "]}";
}

std::vector<DirectCase> cases() {
  // A row without an expectation must be answered by both fast decoders, even when the answer is
  // an error about a wrong type. Broken JSON goes to the general decoder, and a known key named
  // twice, in any letter case, is left by the one pass. Other rows mark limits:
  // 9223372036854775808 is still answered by both, 18446744073709551616 by neither; 1000 levels of
  // nesting are answered directly, 1001 are not. A -0 inside the passed-through value is the
  // reverse case, answered by the one pass alone.
  return {
      {"Metrics",
       R"({"refId":"A","queryType":"Azure Monitor","subscription":"s","azureMonitor":{"resources":[{"subscription":"s",
         "resourceGroup":"rg","metricNamespace":"Microsoft.Compute/virtualMachines","resourceName":"vm","region":"we"}],
         "metricNamespace":"Microsoft.Compute/virtualMachines","metricName":"Percentage CPU","aggregation":"Average",
         "timeGrain":"PT1M","dimensionFilters":[{"dimension":"host","operator":"eq","filters":["*"]}]}})"},
      {"Empty", "{}"},
      {"TopLevelNull", "null", kNotInOnePass},
      {"TopLevelList", R"([{"refId":"A"}])", kNotInOnePass},
      {"TopLevelText", R"("A")", kNotInOnePass},
      {"MissingMembersAndNulls",
       R"({"azureMonitor":{"timeGrain":"","aggregation":null,"resources":[null,{}],"dimensionFilters":[{"filters":null}]},
         "hide":null,"datasource":null,"subscriptions":[null,"s"]})"},
      {"KeysOfAnyCase", R"({"REFID":"A","AzureMonitor":{"MetricName":"m","Resources":[{"RESOURCENAME":"vm"}]}})"},
      {"ExactKeyWins", R"({"Subscription":"other","subscription":"exact","SUBSCRIPTION":"third"})", kNotInOnePass},
      {"OfKeysDifferingInCaseTheFirstInOrderWins", R"({"Subscription":"b","SUBSCRIPTION":"a","subScription":"c"})", kNotInOnePass},
      {"RepeatedKeyKeepsTheLast", R"({"refId":"A","refId":"B","azureMonitor":{"top":"1","top":"2"}})", kNotInOnePass},
      {"RepeatedKeyOfTheWrongTypeFirst", R"({"refId":5,"refId":"B"})", kNotInOnePass},
      {"RepeatedKeyOfTheWrongTypeLast", R"({"refId":"B","refId":5})", kNotInOnePass},
      {"RepeatedFoldedKeys", R"({"RefId":"a","REFID":"b","RefId":"c"})", kNotInOnePass},
      {"ExactNullHidesAFoldedKey", R"({"subscription":null,"Subscription":"s"})", kNotInOnePass},
      {"EscapedKey", R"({"\u0072efId":"A","azure\u004Donitor":{"metricName":"\u00e9"}})"},
      {"NonASCIIKeysMatchOnlyExactly", R"({"refİd":"x","réfId":"y"})"},
      {"MoreMembersThanAReaderGathers",
       [] {
         // The text stays open at the end so that members can be appended; the return below adds
         // the closing brace.
         std::string doc = R"({"refId":"first")";
         for (int i = 0; i < 40; ++i) doc += R"(,"unknown)" + std::to_string(i) + R"(":)" + std::to_string(i);
         // The known key comes back after 40 unknown members, once in capitals and once exactly,
         // so a decoder that looks at the first few members only would keep the wrong value.
         return doc + R"(,"REFID":"folded","refId":"last","azureMonitor":{"top":"1"}})";
       }(),
       kNotInOnePass},
      {"ManyUnknownMembers",
       [] {
         // The same 40 unknown members without a repeated key. Here the one pass must answer,
         // which shows that the repetition makes it give up above, not the number of members.
         std::string doc = R"({"refId":"A")";
         for (int i = 0; i < 40; ++i) doc += R"(,"unknown)" + std::to_string(i) + R"(":)" + std::to_string(i);
         return doc + R"(,"azureMonitor":{"top":"1"}})";
       }()},
      {"UnknownKeyRepeated", R"({"x":1,"x":[2],"refId":"A","X":{}})"},
      {"EscapedKeysBelow",
       R"({"azureMonitor":{"resources":[{"resource\u004eame":"vm"}],"dimensionFilters":[{"\u0064imension":"d"}]},
         "\u0078":1})"},
      {"EscapesInValues",
       R"({"refId":"a\"b\\c\/d\u00e9\n\t","azureMonitor":{"metricName":"\ud83d\ude00","resources":[{"resourceName":"vm\u0000x"}]},
         "subscriptions":["\u0041",""],"x":"\"\\"})"},
      {"BadEscapeInAText", R"({"refId":"\x"})", kGeneral},
      {"BadEscapeInAnUnknownMember", R"({"x":"\q","refId":"A"})", kGeneral},
      {"LoneSurrogate", R"({"refId":"\ud800"})", kGeneral},
      {"ControlCharacterInAText", "{\"refId\":\"a\x01\"}", kGeneral},
      {"ErrorsOutOfVisitorOrder", R"({"refId":2,"azureMonitor":{"top":1}})"},
      {"ErrorsInOneRecordOutOfVisitorOrder", R"({"azureMonitor":{"resourceName":1,"metricNamespace":2}})"},
      {"ErrorsInTwoListItems", R"({"azureMonitor":{"resources":[{"region":1},{"subscription":2}],"top":3}})"},
      {"WrongTypeThenNotJSON", R"({"refId":5,"x":[1,})", kGeneral},
      {"WrongTypeThenTrailingText", R"({"refId":5} x)", kGeneral},
      {"WrongTypeThenBrokenLiteral", R"({"refId":5,"hide":tru})", kGeneral},
      {"WrongTypeHoldingNotJSON", R"({"refId":{"a":[1 2]}})", kGeneral},
      {"NotJSONInAnUnknownMember", R"({"x":[1 2],"refId":"A"})", kGeneral},
      {"UnclosedDocument", R"({"refId":"A")", kGeneral},
      {"ColonAfterAValue", R"({"REFID":"A":"10","timeGrain":""}})", kGeneral},
      {"ColonAfterAnUnknownValue", R"({"R":"AEFIDtop":"10","timeGrain":""}})", kGeneral},
      {"MismatchedBrackets", R"({"x":{"a":1]})", kGeneral},
      {"TrailingCommaInAList", R"({"azureMonitor":{"allowedTimeGrainsMs":[1,2,]}})", kGeneral},
      {"WrongTypeThenMissingValue", R"({"azureMonitor":{"resources":[{"region":1},{"region":}]}})", kGeneral},
      {"UnclosedTemplateVariable", R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","subscription":"s")",
       kGeneral},
      {"NumberTooLargeForADoubleInAnUnknownMember", R"({"x":1e400})", kGeneral},
      {"IntegerPastSixtyFourBitsInAnUnknownMember", R"({"x":18446744073709551616,"refId":"A"})", kGeneral},
      {"PassedThroughValueOfEveryKind",
       R"({"datasource":{"a":[1,-1,1.5,-0.0,0,true,false,null,"s\u00e9",{"b":{}}],"a":2,"c":18446744073709551615,
         "d":-9223372036854775808,"e":[-0,{"f":-0}]}})",
       {false, true}},
      {"UnknownMemberNestedWithinTheWalk", R"({"refId":"A","x":)" + std::string(60, '[') + std::string(60, ']') + "}"},
      {"UnknownMemberNestedPastTheWalk", R"({"refId":"A","x":)" + std::string(70, '[') + std::string(70, ']') + "}",
       kNotInOnePass},
      {"EmptyText", "", kGeneral},
      {"OnlyBlanks", " \n\t", kGeneral},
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
      {"IntegerTooLargeForSixtyFourBits", R"({"azureMonitor":{"allowedTimeGrainsMs":[18446744073709551616]}})", kGeneral},
      {"NumbersAsTimeout", R"({"timeout":18446744073709551615})"},
      {"NegativeZeroTimeout", R"({"timeout":-0})"},
      {"FractionsOfManyDigits",
       R"({"timeout":184467.4073709551615,"datasource":[18446744073709.51615,1844.144073709551615,-0.0]})"},
      {"TextForTimeout", R"({"timeout":"30"})"},
      {"NegativeZeroInThePassedThroughValue", R"({"datasource":{"n":-0}})", {false, true}},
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
       R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","kind":"SubscriptionsQuery"}})", kNotInOnePass},
      {"TemplateVariableKindLast",
       R"({"korvaneTemplateVariableFn":{"subscription":"s","rawQuery":"r","x":[{}],"kind":"WorkspacesQuery"}})"},
      {"TemplateVariableKindNull", R"({"korvaneTemplateVariableFn":{"kind":null,"subscription":"s"}})"},
      {"TemplateVariableNullThenKind",
       R"({"korvaneTemplateVariableFn":{"kind":null,"kind":"WorkspacesQuery","subscription":"s"}})", kNotInOnePass},
      {"TemplateVariableEscapedKey",
       R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","\u0073ubscription":"s"}})", kNotInOnePass},
      {"TemplateVariableEscapedKind", R"({"korvaneTemplateVariableFn":{"kind":"Workspaces\u0051uery"}})",
       kNotInOnePass},
      {"TemplateVariableUnknownKindHoldingNotJSON",
       R"({"korvaneTemplateVariableFn":{"kind":"NoSuchQuery","a":[1,]}})", kGeneral},
      {"TemplateVariableNotAnObject", R"({"korvaneTemplateVariableFn":"SubscriptionsQuery"})"},
      {"TemplateVariableMemberOfWrongType",
       R"({"korvaneTemplateVariableFn":{"kind":"WorkspacesQuery","subscription":["s"]}})"},
      {"LegacyFlatFields", R"({"resourceGroup":"g","namespace":"n","resource":"r","region":"we","customNamespace":"c",
         "metricName":"m","dimension":"d","query":"q","keepCookies":["k"]})"},
      {"NestedAtTheBound", nested(1000), kNotInOnePass},
      {"NestedAtTheBoundAroundANumber", nested(1000, "1"), kNotInOnePass},
      {"NestedPastTheBound", nested(1001), kGeneral},
      {"NestedPastTheBoundAroundANumber", nested(1001, "1"), kGeneral},
      {"NestedFarPastTheBound", nested(1025, "1"), kGeneral},
      {"NotJSON", R"({"refId": )", kGeneral},
      {"TrailingText", R"({"refId":"A"} x)", kGeneral},
      {"BrokenTextInAnUnknownMember", "{\"x\":\"\xff\"}", kGeneral},
      {"LongerThanTheKeptParserTakes", R"({"refId":")" + std::string(20000, 'a') + R"("})", kGeneral},
  };
}

class DirectDecode : public ::testing::TestWithParam<DirectCase> {};

// The expectation travels with the text, so a new case needs just a row in the table.
TEST_P(DirectDecode, GivesWhatTheGeneralDecoderGives) { expectSameAsGeneral(GetParam().json, GetParam().answered); }

// The lambda names each test after its case. Without it GoogleTest would number them, and adding a
// row in the middle would shift the names of those after it.
INSTANTIATE_TEST_SUITE_P(Cases, DirectDecode, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every member of a rich document in turn replaced by values of each JSON
// type and its key written in capitals: the direct decoder takes all of
// them, the one pass every replaced value, and both agree with the general
// one on each.
TEST(DirectDecode, AgreesOnEveryMemberOfEveryTypeAndCase) {
  std::vector<std::string> bases;
  for (const char* name : {"case_and_nulls", "every_service", "legacy_fields", "two_vms"}) {
    // KV_SOURCE_DIR has to be a string literal, since it is joined to the path at compile time.
    // The files are read from the source tree, so the test needs that tree when it runs.
    std::ifstream in(std::string(KV_SOURCE_DIR "/fuzz/corpus/azure_monitor_query/") + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened gives an empty text rather than an error, so this is what
    // catches a missing one.
    ASSERT_FALSE(text.str().empty()) << name;
    bases.push_back(text.str());
  }
  // Nine values: null, a positive and a negative integer, a fraction, a text, a boolean, an empty
  // list, an empty object, and a list mixing null, text and number. The last one reaches the
  // checks on list items as well as those on the member.
  const std::vector<nlohmann::json> replacements = {nullptr, 1,  -2, 2.5, "x", true, nlohmann::json::array(),
                                                    nlohmann::json::object(), nlohmann::json::array({nullptr, "y", 3})};
  for (const std::string& base_text : bases) {
    const nlohmann::json doc = nlohmann::json::parse(base_text);
    // Every member's place, as JSON pointers into the document.
    std::set<std::string> places;
    // Flattening yields the leaves alone, keyed by their JSON pointers. The result needs a
    // variable of its own because items() refers to it throughout the loop.
    const nlohmann::json flat = doc.flatten();
    for (const auto& [path, value] : flat.items()) {
      // Climbing from each leaf adds the objects and lists above it. From /a/b/0/c come also
      // /a/b/0, /a/b and /a. The climb stops at the empty pointer, so the document itself is not
      // replaced, and the set drops parents that several leaves share.
      for (auto p = nlohmann::json::json_pointer(path); !p.empty(); p = p.parent_pointer()) places.insert(p.to_string());
    }
    ASSERT_FALSE(places.empty()) << base_text;
    for (const std::string& pointer : places) {
      const nlohmann::json::json_pointer place(pointer);
      for (const auto& r : replacements) {
        // A new copy for each value, so that replacements do not pile up and a failure points at
        // one change.
        nlohmann::json changed = doc;
        changed[place] = r;
        SCOPED_TRACE(changed.dump());
        // The empty braces take the defaults, so both fast decoders must answer. They can be held
        // to that because a parsed document keeps one value per key, so the dumped text repeats
        // none.
        expectSameAsGeneral(changed.dump(), {});
      }
      // List items have an index for their last part, which has no capitals to write. The test
      // looks at the first character only, so a member whose name starts with a digit is passed
      // over too. The cast matters because isdigit is undefined for negative values.
      if (place.back().empty() || std::isdigit(static_cast<unsigned char>(place.back()[0]))) continue;
      // The same member under its key in capitals, beside the original.
      nlohmann::json changed = doc;
      std::string upper = place.back();
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Appends the capital key to the parent's pointer, so the original member stays beside it.
      // The dump writes keys in byte order, where capitals come first: REFID stands before refId.
      // The decoders thus meet the differently written key before the exact one, and the direct
      // decoder still has to answer as the general one does.
      changed[place.parent_pointer() / upper] = "other";
      // Puts the changed document into any failure message, since the loop over places would
      // otherwise hide which one was at fault.
      SCOPED_TRACE(changed.dump());
      // A known member is then named twice, which the one pass leaves.
      expectSameAsGeneral(changed.dump(), {.one_pass = std::nullopt});
    }
  }
}

}  // namespace
}  // namespace kv::azmon::dataquery
