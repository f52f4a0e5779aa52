/*
 * Checks the conversions between the plugin protocol's protobuf messages and the SDK's own
 * structs, in both directions. Single fields are compared where a rule applies, such as a default,
 * an absent part or a time out of range; whole messages are compared after a round trip, which
 * also catches a field that was dropped. fullContext() supplies the context that several tests
 * share, and its values are repeated in their expectations. Each test builds its own messages, so
 * the order in which they run does not matter.
 */
#include "sdk/backend/convert.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace kv::sdk::backend {
namespace {

// Sets the user and the data source but leaves the app settings out, so that an absent part is
// covered too. The values are repeated in the tests below and have to change together with them.
pluginv2::PluginContext fullContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(7);
  pc.set_pluginid("korvane-azure-monitor-datasource");
  pc.set_pluginversion("13.1.0");
  pc.set_apiversion("v1");
  pc.set_namespace_("org-7");
  pc.set_useragent("Korvane/11.2.0 (linux; amd64)");
  auto* user = pc.mutable_user();
  user->set_login("ana");
  user->set_name("Ana");
  user->set_email("ana@example.com");
  user->set_role("Admin");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(42);
  ds->set_uid("az-uid");
  ds->set_name("Azure");
  ds->set_url("https://unused");
  ds->set_user("u");
  ds->set_database("db");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("bu");
  ds->set_jsondata(R"({"cloudName":"azuremonitor"})");
  (*ds->mutable_decryptedsecurejsondata())["clientSecret"] = "s3cr3t";
  // The 123 at the end shows whether milliseconds survive: a conversion by way of whole seconds
  // would lose them.
  ds->set_lastupdatedms(1700000000123);
  // Differs from the "v1" of the context, so that a mix-up of the two versions shows in the round
  // trip.
  ds->set_apiversion("v2");
  (*pc.mutable_korvaneconfig())["concurrent_query_count"] = "10";
  return pc;
}

// Fields not looked at here, such as the user's name or the data source's URL, are covered by the
// round trip below, which compares whole messages.
TEST(ConvertFromProtobuf, PluginContextCopiesEveryField) {
  const PluginContext pc = ConvertFromProtobuf(fullContext());
  EXPECT_EQ(pc.OrgID, 7);
  EXPECT_EQ(pc.PluginID, "korvane-azure-monitor-datasource");
  EXPECT_EQ(pc.PluginVersion, "13.1.0");
  EXPECT_EQ(pc.APIVersion, "v1");
  EXPECT_EQ(pc.Namespace, "org-7");
  ASSERT_TRUE(pc.User);
  EXPECT_EQ(pc.User->Login, "ana");
  EXPECT_EQ(pc.User->Email, "ana@example.com");
  EXPECT_EQ(pc.User->Role, "Admin");
  // A part missing from the message becomes an empty optional, not a struct full of defaults.
  EXPECT_FALSE(pc.AppInstanceSettings);
  ASSERT_TRUE(pc.DataSourceInstanceSettings);
  const auto& ds = *pc.DataSourceInstanceSettings;
  EXPECT_EQ(ds.ID, 42);
  EXPECT_EQ(ds.UID, "az-uid");
  // The message has no type: the call's plugin ID stands in.
  EXPECT_EQ(ds.Type, "korvane-azure-monitor-datasource");
  EXPECT_TRUE(ds.BasicAuthEnabled);
  EXPECT_EQ(ds.JSONData, R"({"cloudName":"azuremonitor"})");
  EXPECT_EQ(ds.DecryptedSecureJSONData.at("clientSecret"), "s3cr3t");
  EXPECT_EQ(EpochMillis(ds.Updated), 1700000000123);
  EXPECT_EQ(pc.KorvaneConfig.Get("concurrent_query_count"), "10");
  ASSERT_TRUE(pc.UserAgent);
  // The one header text is taken apart: "Korvane/11.2.0 (linux; amd64)" gives the version, the
  // system and the architecture.
  EXPECT_EQ(pc.UserAgent->KorvaneVersion(), "11.2.0");
  EXPECT_EQ(pc.UserAgent->OS(), "linux");
  EXPECT_EQ(pc.UserAgent->Arch(), "amd64");
}

TEST(ConvertFromProtobuf, UserAgentThatDoesNotParseIsAbsent) {
  // Nothing at all, another product without the part in brackets, and the right form with a
  // version that is not a number. Each leaves the optional empty, and the rest of the context
  // still converts.
  for (const char* text : {"", "curl/8.0", "Korvane/abc (linux; amd64)"}) {
    pluginv2::PluginContext msg;
    msg.set_useragent(text);
    EXPECT_FALSE(ConvertFromProtobuf(msg).UserAgent) << text;
  }
}

TEST(ConvertFromProtobuf, SettingsWithoutUpdateTimeStartAtTheEpoch) {
  pluginv2::PluginContext msg;
  msg.mutable_datasourceinstancesettings()->set_id(1);
  const auto pc = ConvertFromProtobuf(msg);
  ASSERT_TRUE(pc.DataSourceInstanceSettings);
  // An unset protobuf number reads as 0, and 0 milliseconds is the epoch itself.
  EXPECT_EQ(pc.DataSourceInstanceSettings->Updated.time_since_epoch().count(), 0);
  // An empty configuration map is still a configuration.
  EXPECT_TRUE(pc.KorvaneConfig.present());
  EXPECT_FALSE(pc.User);
}

TEST(ConvertFromProtobuf, QueryRequest) {
  pluginv2::QueryDataRequest msg;
  (*msg.mutable_headers())["http_X-Custom"] = "v";
  // Added as B before A, so that sorting by reference ID would show.
  for (const char* ref : {"B", "A"}) {
    auto* q = msg.add_queries();
    q->set_refid(ref);
    q->set_querytype("Azure Monitor");
    q->set_maxdatapoints(1349);
    q->set_intervalms(1500);
    q->mutable_timerange()->set_fromepochms(1000);
    q->mutable_timerange()->set_toepochms(61000);
    q->set_json(R"({"refId":"x"})");
  }
  // Converted from an lvalue, which copies: `msg` stays whole and is converted again below with
  // other formats.
  QueryDataRequest req = ConvertFromProtobuf(msg);
  EXPECT_EQ(req.Format, DataFrameFormat::kArrow) << "no format field means Arrow";
  ASSERT_EQ(req.Queries.size(), 2u);
  EXPECT_EQ(req.Queries[0].RefID, "B") << "order kept";
  EXPECT_EQ(req.Queries[1].RefID, "A");
  EXPECT_EQ(req.Queries[0].Interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(req.Queries[0].MaxDataPoints, 1349);
  // From 1000 to 61000 ms is 60 seconds.
  EXPECT_EQ(req.Queries[0].TimeRange.Length(), std::chrono::seconds(60));
  EXPECT_EQ(EpochMillis(req.Queries[0].TimeRange.From), 1000);
  EXPECT_EQ(req.Headers.at("http_X-Custom"), "v");

  msg.set_format(pluginv2::JSON);
  EXPECT_EQ(ConvertFromProtobuf(msg).Format, DataFrameFormat::kJSON);
  // A protobuf enum field can hold numbers that have no name, so a newer peer may send one.
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(7));
  EXPECT_EQ(static_cast<int>(ConvertFromProtobuf(msg).Format), 7) << "an unknown format is kept, not read as Arrow";
}

// Milliseconds beyond a nanosecond count, from either end, hold its ends.
TEST(ConvertFromProtobuf, QueryTimesBeyondTheClockSaturate) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max(), kMinMs = std::numeric_limits<int64_t>::min();
  // A nanosecond count in 64 bits ends at 9,223,372,036,854.775807 ms, so ...855 ms is the first
  // whole millisecond beyond it and ...854 still fits exactly. In the third row the length is cut
  // as well: 0 minus the lowest count is 2^63, one more than the highest. The last row shows that
  // ordinary negative values, here a range from 1 to 0 ms, are kept and not raised to zero.
  struct Case {
    int64_t interval_ms, from_ms, to_ms;
    nanoseconds interval, length;
  } cases[] = {
      {kMaxMs, kMinMs, kMaxMs, nanoseconds::max(), nanoseconds::max()},
      {kMinMs, kMaxMs, kMinMs, nanoseconds::min(), nanoseconds::min()},
      {9'223'372'036'855, -9'223'372'036'855, 0, nanoseconds::max(), nanoseconds::max()},
      {-9'223'372'036'854, 1, 0, -nanoseconds(9'223'372'036'854'000'000), -nanoseconds(1'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    pluginv2::DataQuery msg;
    msg.set_intervalms(c.interval_ms);
    msg.mutable_timerange()->set_fromepochms(c.from_ms);
    msg.mutable_timerange()->set_toepochms(c.to_ms);
    const DataQuery q = ConvertFromProtobuf(msg);
    EXPECT_EQ(q.Interval, c.interval);
    EXPECT_EQ(q.TimeRange.Length(), c.length);
  }
}

TEST(ConvertFromProtobuf, ResourceRequestKeepsEveryHeaderValue) {
  pluginv2::CallResourceRequest msg;
  msg.set_path("subscriptions");
  msg.set_method("POST");
  msg.set_url("/api/datasources/uid/x/resources/subscriptions?api-version=2020");
  msg.set_body("{}");
  // Headers of a resource request hold a list of values, unlike those of a query request, which
  // hold one string. Both values must arrive, in their order.
  auto& accept = (*msg.mutable_headers())["Accept"];
  accept.add_values("application/json");
  accept.add_values("text/plain");
  const CallResourceRequest req = ConvertFromProtobuf(msg);
  EXPECT_EQ(req.Path, "subscriptions");
  EXPECT_EQ(req.Method, "POST");
  // The URL stays as it came, with its query string.
  EXPECT_EQ(req.URL, msg.url());
  EXPECT_EQ(req.Body, "{}");
  EXPECT_EQ(req.Headers.at("Accept"), (std::vector<std::string>{"application/json", "text/plain"}));
}

TEST(ConvertFromProtobuf, HealthRequestWithoutHeadersHasAnEmptyMap) {
  pluginv2::CheckHealthRequest msg;
  *msg.mutable_plugincontext() = fullContext();
  const CheckHealthRequest req = ConvertFromProtobuf(msg);
  EXPECT_TRUE(req.Headers.empty());
  EXPECT_EQ(req.PluginContext.OrgID, 7);
}

// Equals also counts a part that is set on one side only as a difference, so the app settings
// missing from the context must still be missing afterwards.
TEST(ConvertRoundTrip, RequestsSurviveBothWays) {
  using google::protobuf::util::MessageDifferencer;
  pluginv2::QueryDataRequest query;
  *query.mutable_plugincontext() = fullContext();
  (*query.mutable_headers())["Authorization"] = "Bearer t";
  auto* q = query.add_queries();
  q->set_refid("A");
  q->set_intervalms(60000);
  // Five milliseconds before the epoch: a negative time has to come back as it was.
  q->mutable_timerange()->set_fromepochms(-5);
  q->mutable_timerange()->set_toepochms(1700000000999);
  q->set_json("{}");
  // JSON and not Arrow, the default, so that a lost format would show.
  query.set_format(pluginv2::JSON);
  EXPECT_TRUE(MessageDifferencer::Equals(ConvertToProtobuf(ConvertFromProtobuf(query)), query));

  pluginv2::CallResourceRequest resource;
  *resource.mutable_plugincontext() = fullContext();
  resource.set_path("/x");
  (*resource.mutable_headers())["A"].add_values("1");
  EXPECT_TRUE(MessageDifferencer::Equals(ConvertToProtobuf(ConvertFromProtobuf(resource)), resource));
}

// The request handed over (its texts moved out, as the data server does
// with the arena message it parsed) converts exactly as a copied one.
TEST(ConvertFromProtobuf, HandedOverRequestConvertsAsACopiedOne) {
  using google::protobuf::util::MessageDifferencer;
  const std::string long_text(40, 'x');  // beyond any in-place string
  pluginv2::QueryDataRequest full;
  *full.mutable_plugincontext() = fullContext();
  full.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_jsondata(R"({"long":")" + long_text + "\"}");
  (*full.mutable_plugincontext()->mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = long_text;
  (*full.mutable_headers())["X-Long-Header-Name-For-The-Test"] = long_text;
  // One short and one long ID, since moving a short string copies its characters while a long one
  // hands over its buffer.
  for (const char* ref_id : {"A", "B-with-a-long-reference-id"}) {
    auto* q = full.add_queries();
    q->set_refid(ref_id);
    q->set_querytype("Azure Log Analytics");
    q->set_json(R"({"queryType":"Azure Log Analytics","text":")" + long_text + "\"}");
  }
  // Copies of the full request with parts taken away, down to a request without a context: moving
  // must treat absent parts as copying does.
  pluginv2::QueryDataRequest no_settings = full;
  no_settings.mutable_plugincontext()->clear_datasourceinstancesettings();
  no_settings.mutable_plugincontext()->clear_user();
  pluginv2::QueryDataRequest no_context;
  no_context.add_queries()->set_refid("A");

  for (const auto* msg : {&full, &no_settings, &no_context}) {
    const QueryDataRequest copied = ConvertFromProtobuf(*msg);
    google::protobuf::Arena arena;
    auto* handed = google::protobuf::Arena::CreateMessage<pluginv2::QueryDataRequest>(&arena);
    *handed = *msg;
    // Moving may empty the message, so it works on a copy in the arena. The expected result was
    // taken from the original before that.
    const QueryDataRequest moved = ConvertFromProtobuf(std::move(*handed));
    // The structs are compared by way of their messages, for which there is a ready comparison.
    // This relies on ConvertToProtobuf, which the round trip above checks.
    EXPECT_TRUE(MessageDifferencer::Equals(ConvertToProtobuf(moved), ConvertToProtobuf(copied)))
        << ConvertToProtobuf(moved).DebugString();
    // What the message form does not show.
    EXPECT_EQ(moved.PluginContext.KorvaneConfig.present(), copied.PluginContext.KorvaneConfig.present());
    // Fatal, because the check below reads the moved settings whenever the copied ones are
    // present.
    ASSERT_EQ(moved.PluginContext.DataSourceInstanceSettings.has_value(),
              copied.PluginContext.DataSourceInstanceSettings.has_value());
    if (copied.PluginContext.DataSourceInstanceSettings) {
      // The type comes from the plugin ID of the same context. If that text were moved out before
      // the type was set, the type would be empty here.
      EXPECT_EQ(moved.PluginContext.DataSourceInstanceSettings->Type, "korvane-azure-monitor-datasource");
    }
  }
}

TEST(ConvertToProtobuf, HealthResult) {
  const struct {
    HealthStatus status;
    pluginv2::CheckHealthResponse::HealthStatus want;
  } cases[] = {{HealthStatus::kUnknown, pluginv2::CheckHealthResponse::UNKNOWN},
               {HealthStatus::kOk, pluginv2::CheckHealthResponse::OK},
               {HealthStatus::kError, pluginv2::CheckHealthResponse::ERROR}};
  for (const auto& c : cases) {
    const auto msg = ConvertToProtobuf(CheckHealthResult{c.status, "Success", R"({"verboseMessage":"x"})"});
    EXPECT_EQ(msg.status(), c.want);
    EXPECT_EQ(msg.message(), "Success");
    EXPECT_EQ(msg.jsondetails(), R"({"verboseMessage":"x"})");
  }
  // 9 is no named status. FAIL is reached only if nothing was thrown, and an exception of another
  // type would leave the test and fail it as well.
  try {
    ConvertToProtobuf(CheckHealthResult{static_cast<HealthStatus>(9), "", ""});
    FAIL() << "an unknown health status must not convert";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unsupported protobuf health status type in sdk");
  }
}

TEST(ConvertToProtobuf, ResourceResponse) {
  // Two cookies under one header name must stay two values, since Set-Cookie lines cannot be
  // joined with commas as other headers can.
  CallResourceResponse resp{.Status = 201, .Headers = {{"Set-Cookie", {"a=1", "b=2"}}}, .Body = "ok"};
  const auto msg = ConvertToProtobuf(resp);
  EXPECT_EQ(msg.code(), 201);
  EXPECT_EQ(msg.body(), "ok");
  ASSERT_EQ(msg.headers().at("Set-Cookie").values_size(), 2);
  EXPECT_EQ(msg.headers().at("Set-Cookie").values(1), "b=2");
}

}  // namespace
}  // namespace kv::sdk::backend
