/*
 * Compares ReadQueryDataRequest, which reads request bytes directly, with the general path that
 * parses a protobuf message and converts it. The general path is the reference: where the reader
 * returns a record, that record must equal the converted message. The reader may also decline
 * bytes that the parser accepts, so an empty result is not in itself an error. Inputs come from
 * one fully populated request, from fields encoded by hand and from random edits. Records are
 * shared between calls, so the later tests depend on the order of their reads, including reads
 * after a refusal, after a change to a record and from several threads.
 */
#include "sdk/backend/query_data_request_reader.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/proto_wire.h"
#include "sdk/backend/convert.h"

namespace kv::sdk::backend {
namespace {

namespace wire = base::proto;

// What the general path makes of the bytes: the parsed message, converted.
std::optional<QueryDataRequest> viaMessage(const std::string& bytes) {
  // An empty optional means that the parser refused the bytes. That keeps a refusal distinct from
  // an empty request, which parses and gives a record with default values.
  pluginv2::QueryDataRequest msg;
  const google::protobuf::LogSilencer quiet;  // the parser reports text that is not UTF-8
  if (!msg.ParseFromString(bytes)) return std::nullopt;
  return ConvertFromProtobuf(msg);
}

// Every field of the two records, those the message form does not show too.
void expectSame(const QueryDataRequest& got, const QueryDataRequest& want, const std::string& what) {
  using google::protobuf::util::MessageDifferencer;
  // Comparing the message forms covers most fields at once and lets a failure print both sides.
  // What the conversion back to a message drops would go unnoticed here, so the checks below look
  // at the records themselves.
  EXPECT_TRUE(MessageDifferencer::Equals(ConvertToProtobuf(got), ConvertToProtobuf(want)))
      << what << "\n got:  " << ConvertToProtobuf(got).ShortDebugString()
      << "\n want: " << ConvertToProtobuf(want).ShortDebugString();
  const PluginContext& g = got.PluginContext;
  const PluginContext& w = want.PluginContext;
  EXPECT_EQ(g.User.has_value(), w.User.has_value()) << what;
  EXPECT_EQ(g.AppInstanceSettings.has_value(), w.AppInstanceSettings.has_value()) << what;
  // The EXPECT above does not stop the function, so both sides are tested before either is
  // dereferenced.
  if (g.AppInstanceSettings && w.AppInstanceSettings) {
    EXPECT_EQ(g.AppInstanceSettings->Updated, w.AppInstanceSettings->Updated) << what;
  }
  // ASSERT leaves this function when presence differs, so testing only one side below is enough.
  // It leaves only this function: the caller runs on and has to ask for failures itself if it
  // wants to stop.
  ASSERT_EQ(g.DataSourceInstanceSettings.has_value(), w.DataSourceInstanceSettings.has_value()) << what;
  if (g.DataSourceInstanceSettings) {
    EXPECT_EQ(g.DataSourceInstanceSettings->Type, w.DataSourceInstanceSettings->Type) << what;
    EXPECT_EQ(g.DataSourceInstanceSettings->Updated, w.DataSourceInstanceSettings->Updated) << what;
  }
  EXPECT_EQ(g.KorvaneConfig.present(), w.KorvaneConfig.present()) << what;
  EXPECT_TRUE(g.KorvaneConfig.Equal(w.KorvaneConfig)) << what;
  ASSERT_EQ(g.UserAgent.has_value(), w.UserAgent.has_value()) << what;
  if (g.UserAgent) {
    EXPECT_EQ(g.UserAgent->String(), w.UserAgent->String()) << what;
  }
  EXPECT_EQ(got.Format, want.Format) << what;
  // Must stay fatal, because the loop indexes both vectors with the size of the first.
  ASSERT_EQ(got.Queries.size(), want.Queries.size()) << what;
  for (size_t i = 0; i < got.Queries.size(); ++i) {
    EXPECT_EQ(got.Queries[i].Interval, want.Queries[i].Interval) << what;
    EXPECT_EQ(got.Queries[i].TimeRange.From, want.Queries[i].TimeRange.From) << what;
    EXPECT_EQ(got.Queries[i].TimeRange.To, want.Queries[i].TimeRange.To) << what;
  }
}

// The reader takes `bytes` and reads them as the message parser does.
void expectReadAsParsed(const std::string& bytes, const std::string& what) {
  const auto want = viaMessage(bytes);
  // Checked before the reader runs, so that a badly built case is reported as such and not as a
  // refusal by the reader.
  ASSERT_TRUE(want) << what << ": the message parser refuses the case itself";
  const auto got = ReadQueryDataRequest(bytes);
  ASSERT_TRUE(got) << what << ": refused";
  expectSame(*got, *want, what);
}

// The base request for all tests here. It mixes short and long strings, an empty map value, text
// beyond ASCII and a config value of 300 bytes, whose length needs two varint bytes (ac 02). Other
// tests repeat some of its literals, such as the config entries, the plugin id and the secret's
// key, so a change here has to be carried over to them.
pluginv2::QueryDataRequest fullRequest() {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(7);
  pc->set_pluginid("korvane-azure-monitor-datasource");
  pc->set_pluginversion("13.1.0");
  pc->set_apiversion("v1");
  pc->set_namespace_("org-7");
  pc->set_useragent("Korvane/11.2.0 (linux; amd64)");
  auto* user = pc->mutable_user();
  user->set_login("ana");
  user->set_name("Ána Ñúñez 日本");
  user->set_email("ana@example.com");
  user->set_role("Admin");
  auto* app = pc->mutable_appinstancesettings();
  app->set_jsondata(R"({"app":true})");
  (*app->mutable_decryptedsecurejsondata())["appKey"] = "app-secret";
  app->set_lastupdatedms(1700000000001);
  app->set_apiversion("v3");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(42);
  ds->set_uid("az-uid");
  ds->set_name("Azure");
  ds->set_url("https://unused");
  ds->set_user("u");
  ds->set_database("db");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("bu");
  ds->set_jsondata(R"({"azureCredentials":{"authType":"clientsecret","clientId":"a-client-id-of-some-length"}})");
  (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = "a-secret-longer-than-a-short-string";
  (*ds->mutable_decryptedsecurejsondata())["other"] = "";
  ds->set_lastupdatedms(1700000000123);
  ds->set_apiversion("v2");
  (*pc->mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = std::string(300, 'c');
  (*pc->mutable_korvaneconfig())["concurrent_query_count"] = "10";
  (*req.mutable_headers())["X-Dashboard-Uid"] = "dashboard-uid-of-some-length";
  (*req.mutable_headers())["http_X-Panel-Id"] = "3";
  for (const char* ref_id : {"A", "B-with-a-long-reference-id"}) {
    auto* q = req.add_queries();
    q->set_refid(ref_id);
    q->set_querytype("Azure Monitor");
    // The numbers fit together: 1440 points of 60000 ms make 86400000 ms, which is exactly the
    // distance between the two ends of the time range, one day.
    q->set_maxdatapoints(1440);
    q->set_intervalms(60000);
    q->mutable_timerange()->set_fromepochms(1714521600000);
    q->mutable_timerange()->set_toepochms(1714608000000);
    q->set_json(R"({"azureMonitor":{"metricName":"Percentage CPU","timeGrain":"PT1M"}})");
  }
  req.set_format(pluginv2::JSON);
  return req;
}

// Encodes one length-delimited field: tag, length, then the bytes. For example, field(1, "Q")
// gives 0a 01 51, where 0a is field 1 shifted left by three bits plus wire type 2. Calls nest to
// build sub-messages and map entries, and nothing checks the content, so malformed input can be
// built too.
std::string field(int number, const std::string& bytes) {
  std::string out;
  wire::AppendLengthPrefix(out, number, bytes.size());
  return out + bytes;
}
// Encodes one varint field. For example, varintField(99, 12345) gives 98 06 for the tag (99 * 8 +
// 0 = 792) and b9 60 for the value.
std::string varintField(int number, uint64_t v) {
  std::string out;
  wire::AppendTag(out, number, wire::WireType::kVarint);
  wire::AppendVarint(out, v);
  return out;
}

// Requests the reader takes: it makes the record the message path makes.
TEST(ReadQueryDataRequest, MakesTheRecordOfTheParsedMessage) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // The extra bytes go after the serialized message. Protobuf reads such a concatenation as one
  // message, and with an empty message the extra bytes are the whole input.
  auto add = [&](std::string name, const pluginv2::QueryDataRequest& msg, std::string extra = "") {
    cases.push_back({std::move(name), msg.SerializeAsString() + extra});
  };
  add("full", fullRequest());
  add("empty", pluginv2::QueryDataRequest{});
  {
    pluginv2::QueryDataRequest r;
    // Only a query is set, so the context is absent, not merely empty.
    r.add_queries()->set_refid("A");
    add("no context", r);
  }
  {
    auto r = fullRequest();
    r.mutable_plugincontext()->clear_datasourceinstancesettings();
    r.mutable_plugincontext()->clear_user();
    r.mutable_plugincontext()->clear_appinstancesettings();
    r.mutable_plugincontext()->clear_korvaneconfig();
    add("context without settings", r);
  }
  {
    pluginv2::QueryDataRequest r;
    // Calling the mutable accessor is enough to mark a sub-message as present. It is then sent
    // with length 0, and the record has to keep present but empty apart from absent.
    r.mutable_plugincontext()->mutable_user();
    r.mutable_plugincontext()->mutable_datasourceinstancesettings();
    r.mutable_plugincontext()->mutable_appinstancesettings();
    r.add_queries();
    add("empty sub-messages are present", r);
  }
  {
    auto r = fullRequest();
    r.mutable_plugincontext()->set_useragent("not a user agent");
    // The explicit length keeps the zero byte, at which a plain literal would end. The parser
    // accepts these bytes because the JSON fields are not checked as UTF-8, unlike the plugin id
    // in the refusal cases.
    r.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_jsondata(std::string("\xff\x00\xc3", 3));
    r.mutable_queries(0)->set_json(std::string("\x80\x81", 2));
    add("user agent that does not parse, bytes that are not text", r);
  }
  {
    auto r = fullRequest();
    // The cast sets a number without going through a named enum value. Proto3 enums are open, so
    // the parser keeps such numbers and the reader has to do the same.
    r.set_format(static_cast<pluginv2::DataFrameFormat>(7));
    r.mutable_plugincontext()->set_orgid(-3);
    auto* q = r.mutable_queries(0);
    // The largest and smallest 64-bit millisecond values put the conversion of intervals and times
    // under strain. The case asks only that both paths end with equal values.
    q->set_intervalms(std::numeric_limits<int64_t>::max());
    q->set_maxdatapoints(-1);
    q->mutable_timerange()->set_fromepochms(std::numeric_limits<int64_t>::min());
    q->mutable_timerange()->set_toepochms(std::numeric_limits<int64_t>::max());
    r.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_lastupdatedms(-1);
    add("extreme numbers saturate alike", r);
  }
  {
    pluginv2::QueryDataRequest r;
    // A negative enum value is sign-extended to 64 bits on the wire, so -2 takes a varint of ten
    // bytes, the longest that is valid.
    r.set_format(static_cast<pluginv2::DataFrameFormat>(-2));
    add("negative format", r);
  }
  // Written after the message's own bytes: later values win, later map
  // entries of a key win, repeated queries add up, unknown fields are skipped.
  {
    pluginv2::QueryDataRequest later;
    // A repeated field grows, so the result has three queries: the two of the full request, then
    // C. The format and the header value are replaced instead.
    later.add_queries()->set_refid("C");
    later.set_format(pluginv2::ARROW);
    (*later.mutable_headers())["X-Dashboard-Uid"] = "replaced";
    add("fields repeated later", fullRequest(), later.SerializeAsString());
  }
  {
    std::string unknown = varintField(99, 12345);
    unknown += field(100, "opaque");
    unknown += std::string("\xa9\x06", 2) + std::string(8, '\x01');  // field 101, fixed64
    unknown += std::string("\xb5\x06", 2) + std::string(4, '\x02');  // field 102, fixed32
    add("unknown fields of every plain type", fullRequest(), unknown);
  }
  {
    // Unknown fields inside the context, the settings and a query.
    std::string settings = pluginv2::DataSourceInstanceSettings().SerializeAsString() + varintField(50, 1);
    // The unknown field 77 stands between two known ones, so skipping it by a wrong length would
    // also spoil the field after it.
    std::string query = field(1, "Q") + field(77, "x") + varintField(3, 1000);
    std::string context = field(2, "plugin-id") + field(5, settings) + varintField(60, 5);
    add("unknown fields inside sub-messages", pluginv2::QueryDataRequest{}, field(1, context) + field(3, query));
  }
  {
    // A map entry without a key, one without a value, an empty one.
    std::string context = field(6, field(2, "only-value")) + field(6, field(1, "only-key")) + field(6, "");
    // A missing key or value reads as the empty string. The entries are therefore "" to
    // "only-value", "only-key" to "" and "" to "", and the last replaces the first, which leaves
    // two keys with empty values.
    add("map entries with parts missing", pluginv2::QueryDataRequest{}, field(1, context));
  }
  {
    // Varints written longer than they need, a bool that is not 1.
    std::string settings = std::string("\x08\xaa\x80\x80\x00", 5) + varintField(6, 7);
    // 08 is the tag of field 1 as a varint. The bytes aa 80 80 00 give 42: 2a comes from the first
    // byte and the other three add zeros, where the single byte 2a would do. The 7 in field 6 has
    // to read as true.
    add("long varints", pluginv2::QueryDataRequest{}, field(1, field(5, settings)));
  }

  for (const auto& c : cases) expectReadAsParsed(c.bytes, c.name);
}

// What the reader leaves to the message parser: whatever it cannot read
// exactly, and every input the parser refuses.
TEST(ReadQueryDataRequest, RefusesWhatItDoesNotReadExactly) {
  const std::string full = fullRequest().SerializeAsString();
  const std::string context = fullRequest().plugincontext().SerializeAsString();
  // Some cases are raw bytes. 0a ff ff ff ff 0f is field 1 with a claimed length of 4294967295 and
  // nothing after it. 0b 0c opens and closes a group in field 1, and 0f is field 1 with wire type
  // 7, which does not exist. In c3 28 the first byte announces a two-byte character, but 28 cannot
  // continue it. The cases sent twice are valid protobuf, where the parser merges both occurrences
  // of a sub-message.
  const struct {
    const char* name;
    std::string bytes;
    // True where the parser accepts the bytes and only the reader declines them, so the general
    // path still yields a record. False where both refuse.
    bool parser_takes_it;
  } cases[] = {
      {"cut short", full.substr(0, full.size() - 3), false},
      {"length beyond the bytes", std::string("\x0a\xff\xff\xff\xff\x0f", 6), false},
      {"field number 0", std::string("\x00\x01", 2), false},
      {"an empty group", std::string("\x0b\x0c", 2), true},
      {"wire type 7", std::string("\x0f\x00", 2), false},
      {"varint of eleven bytes", std::string("\x20") + std::string(10, '\xff') + "\x01", false},
      {"text that is not UTF-8", field(1, field(2, "\xc3\x28")), false},
      {"map key that is not UTF-8", field(2, field(1, "\xff")), false},
      {"context sent twice (merged)", field(1, context) + field(1, field(7, "v9")), true},
      {"settings sent twice (merged)", field(1, field(5, field(2, "a")) + field(5, field(3, "b"))), true},
      {"time range sent twice (merged)", field(3, field(4, varintField(1, 5)) + field(4, varintField(2, 6))), true},
      {"known field with another wire type", varintField(1, 3), true},
      {"text field as a varint", field(1, varintField(2, 1)), true},
      {"map entry with a third field", field(2, field(1, "k") + field(2, "v") + field(3, "x")), true},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ReadQueryDataRequest(c.bytes)) << c.name;
    // Holds the flag to the real parser, so a case cannot drift into testing something other than
    // its name says.
    EXPECT_EQ(viaMessage(c.bytes).has_value(), c.parser_takes_it) << c.name << ": the case is not what it says";
  }
}

// Changed bytes of a full request: wherever the reader takes them, the
// parser takes them too and makes the same record.
TEST(ReadQueryDataRequest, ChangedBytesReadAsTheParserReadsThem) {
  const std::string full = fullRequest().SerializeAsString();
  // The fixed seed gives the same sequence of random numbers on each run.
  std::mt19937 rng(25);
  int taken = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string b = full;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % b.size();
      // One of four edits: flip a single bit, overwrite a byte, remove one to four bytes (erase
      // stops at the end of the string), or insert a byte before the position. The last two shift
      // what follows, so the length prefixes around the place may no longer fit.
      switch (rng() % 4) {
        case 0: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
        case 1: b[at] = static_cast<char>(rng()); break;
        case 2: b.erase(at, 1 + rng() % 4); break;
        default: b.insert(at, 1, static_cast<char>(rng())); break;
      }
      // The next edit takes a remainder by b.size(), which must not be zero.
      if (b.empty()) b = full;
    }
    const auto got = ReadQueryDataRequest(b);
    const auto want = viaMessage(b);
    // A refusal needs no comparison, even if the parser accepts the bytes. The property runs one
    // way: what the reader takes, the parser must take as well.
    if (!got) continue;
    ++taken;
    ASSERT_TRUE(want) << "taken where the parser refuses, case " << i;
    expectSame(*got, *want, "case " + std::to_string(i));
    // A fatal check inside expectSame ends only that function. Without this line one fault could
    // be reported for thousands of cases.
    if (::testing::Test::HasFailure()) return;
  }
  // Without a lower bound the test would also pass if the reader refused every edited request and
  // nothing was compared.
  EXPECT_GT(taken, 100) << "the edits left too few requests to compare";
}

// Calls of one dashboard bring the same settings and host config bytes; the
// records read from them are shared from one call to the next. A sequence of
// requests, each changing what the last one sent: every record is still the
// one the message path makes, whatever was read before it.
TEST(ReadQueryDataRequest, RecordsOfRepeatedBytesAreThoseOfTheirOwnBytes) {
  // Each step starts from a new full request, so changes do not add up from step to step. What
  // carries over is only what the reader kept.
  auto with = [](auto change) {
    auto r = fullRequest();
    change(r);
    return r.SerializeAsString();
  };
  auto* unchanged = +[](pluginv2::QueryDataRequest&) {};
  auto settings = [](pluginv2::QueryDataRequest& r) {
    return r.mutable_plugincontext()->mutable_datasourceinstancesettings();
  };
  auto config = [](pluginv2::QueryDataRequest& r) { return r.mutable_plugincontext()->mutable_korvaneconfig(); };
  // Serialized once and reused, so that the steps "again" and "back" send identical bytes.
  // Protobuf does not promise the same order of map entries each time a message is serialized.
  const std::string full = with(unchanged);
  // Map entries are encoded by hand, as messages with the key in field 1 and the value in field 2,
  // because a protobuf map gives no control over the order or repetition of its entries.
  const std::string first_config_entry = field(6, field(1, "KVAZPL_AZURE_CLOUDS_CONFIG") + field(2, std::string(300, 'c')));
  const std::string second_config_entry = field(6, field(1, "concurrent_query_count") + field(2, "10"));
  const std::string context_head = field(2, "korvane-azure-monitor-datasource");
  // The order of the steps is part of the test. A step follows one that differs from it in a
  // chosen way, and a return to earlier bytes shows whether a value stayed behind. For example,
  // after "later value wins" has read a count of 12, "entries in order" must give 10 again.
  const struct {
    const char* name;
    std::string bytes;
  } steps[] = {
      {"first", full},
      {"again", full},
      {"other secret", with([&](auto& r) { (*settings(r)->mutable_decryptedsecurejsondata())["azureClientSecret"] = "b"; })},
      {"back", full},
      {"other plugin id (the settings' type)",
       with([](auto& r) { r.mutable_plugincontext()->set_pluginid("another-plugin"); })},
      {"other update time", with([&](auto& r) { settings(r)->set_lastupdatedms(1700000000124); })},
      {"other JSON", with([&](auto& r) { settings(r)->set_jsondata("{}"); })},
      {"no settings", with([](auto& r) { r.mutable_plugincontext()->clear_datasourceinstancesettings(); })},
      {"empty settings", with([&](auto& r) { settings(r)->Clear(); })},
      {"back", full},
      {"other config value", with([&](auto& r) { (*config(r))["concurrent_query_count"] = "11"; })},
      {"config entry more", with([&](auto& r) { (*config(r))["zzz"] = "1"; })},
      {"config entry less", with([&](auto& r) { config(r)->erase("concurrent_query_count"); })},
      {"no config", with([&](auto& r) { config(r)->clear(); })},
      {"back", full},
      // The same entries in other orders and splits; a key sent twice keeps its later value.
      {"entries swapped", field(1, context_head + second_config_entry + first_config_entry)},
      {"entries in order", field(1, context_head + first_config_entry + second_config_entry)},
      {"entries apart", field(1, first_config_entry + context_head + second_config_entry)},
      {"entry twice", field(1, context_head + first_config_entry + second_config_entry + second_config_entry)},
      {"later value wins",
       field(1, context_head + first_config_entry + second_config_entry +
                    field(6, field(1, "concurrent_query_count") + field(2, "12")))},
      {"entries in order", field(1, context_head + first_config_entry + second_config_entry)},
      {"no context", field(3, field(1, "A"))},
      {"back", full},
  };
  for (const auto& step : steps) expectReadAsParsed(step.bytes, step.name);
}

// A request refused for its config must not leave its settings or config
// for the next one, nor may a refused one be taken on the strength of the last.
TEST(ReadQueryDataRequest, RefusedRequestsLeaveNothingBehind) {
  const std::string full = fullRequest().SerializeAsString();
  const std::string settings = fullRequest().plugincontext().datasourceinstancesettings().SerializeAsString();
  // The byte ff cannot occur in UTF-8, so this config entry makes the reader refuse the request it
  // stands in.
  const std::string bad_entry = field(6, field(1, "\xff"));
  // A successful read comes first, so that the refused requests below repeat settings and config
  // bytes which the reader has already seen.
  ASSERT_TRUE(ReadQueryDataRequest(full));
  // The last config entries, then one that is not text: refused.
  const std::string context = fullRequest().plugincontext().SerializeAsString();
  // The context begins with exactly the bytes just accepted and differs only in the added entry.
  // Recognising the known part must not be enough to take the whole.
  EXPECT_FALSE(ReadQueryDataRequest(field(1, context + bad_entry)));
  EXPECT_FALSE(ReadQueryDataRequest(field(1, field(5, settings) + bad_entry)));
  // Settings of a request that was refused, then taken without the bad entry.
  const std::string other = field(1, field(5, settings + field(2, "renamed")));
  // These settings are new to the reader and first appear in a request that fails. The loop then
  // reads them without the bad entry, switches to the full request and comes back, comparing each
  // result with the general path.
  EXPECT_FALSE(ReadQueryDataRequest(field(1, field(5, settings + field(2, "renamed")) + bad_entry)));
  for (const std::string& bytes : {other, full, other}) {
    const auto got = ReadQueryDataRequest(bytes);
    ASSERT_TRUE(got);
    expectSame(*got, *viaMessage(bytes), "after a refused request");
  }
}

// A handler that changes its record changes its own copy: the next request
// of the same bytes reads as it would have, and the changed record keeps
// the change.
TEST(ReadQueryDataRequest, ChangedRecordsDoNotReachTheNextRequest) {
  const std::string full = fullRequest().SerializeAsString();
  auto first = ReadQueryDataRequest(full);
  ASSERT_TRUE(first);
  auto second = ReadQueryDataRequest(full);
  ASSERT_TRUE(second);
  // Shared while unchanged: the point of keeping them.
  EXPECT_EQ(&*first->PluginContext.DataSourceInstanceSettings, &*second->PluginContext.DataSourceInstanceSettings);
  // Compares addresses, not contents: both records must refer to the same config object, as they
  // do for the settings.
  EXPECT_EQ(&first->PluginContext.KorvaneConfig.Config(), &second->PluginContext.KorvaneConfig.Config());

  // Mutable gives this record settings of its own before they are written to. The first record
  // shared the object until now, so the address check below fails if the write would reach it.
  DataSourceInstanceSettings& changed = second->PluginContext.DataSourceInstanceSettings.Mutable();
  changed.Name = "changed";
  changed.DecryptedSecureJSONData["azureClientSecret"] = "changed";
  EXPECT_NE(&changed, &*first->PluginContext.DataSourceInstanceSettings);
  // Read after the change, so it would show the altered name or secret if the change had reached
  // what the reader keeps.
  const auto third = ReadQueryDataRequest(full);
  ASSERT_TRUE(third);
  const auto want = viaMessage(full);
  expectSame(*first, *want, "the first record");
  expectSame(*third, *want, "the next request");
  // Checked after the third read, which must not put the original values back into the changed
  // record.
  EXPECT_EQ(second->PluginContext.DataSourceInstanceSettings->Name, "changed");
  EXPECT_EQ(second->PluginContext.DataSourceInstanceSettings->DecryptedSecureJSONData.at("azureClientSecret"),
            "changed");
}

// Threads that read different requests at once each get their own records.
TEST(ReadQueryDataRequest, ThreadsReadTheirOwnRecords) {
  std::vector<std::string> requests;
  for (const char* name : {"one", "two", "three"}) {
    // The requests differ in one settings value and one config value, so a record that mixes in
    // parts of another request is noticed in either place.
    auto r = fullRequest();
    r.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_name(name);
    (*r.mutable_plugincontext()->mutable_korvaneconfig())["concurrent_query_count"] = name;
    requests.push_back(r.SerializeAsString());
  }
  std::vector<std::thread> threads;
  // Each thread writes only to its own element, so no lock is needed, and the counts are read
  // after all threads have been joined.
  std::vector<int> wrong(requests.size(), 0);
  for (size_t t = 0; t < requests.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. The vectors are
    // captured by reference and outlive the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread alternates between its own request and the next one. Thread 2 reads "three",
        // then "one", so the bytes change on each call and each request is also read by a second
        // thread.
        const std::string& bytes = requests[(t + static_cast<size_t>(i % 2)) % requests.size()];
        const auto got = ReadQueryDataRequest(bytes);
        pluginv2::QueryDataRequest msg;
        msg.ParseFromString(bytes);
        // The missing record is tested first, which keeps the later operands from dereferencing an
        // empty optional.
        if (!got || got->PluginContext.DataSourceInstanceSettings->Name != msg.plugincontext().datasourceinstancesettings().name() ||
            got->PluginContext.KorvaneConfig.Get("concurrent_query_count") !=
                msg.plugincontext().korvaneconfig().at("concurrent_query_count")) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kv::sdk::backend
