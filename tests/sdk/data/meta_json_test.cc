// JSON forms of the frame and field metadata records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sdk/data/frame_meta.h"

namespace kv::sdk::data {
namespace {

using nlohmann::json;

template <typename T>
std::string write(const T& v) {
  base::JsonWriter w;
  WriteJSON(w, v);
  return w.Take();
}

// JSON has no form for NaN or the infinities, so they become null. Finite values stay plain from
// 0.0001 and up to 123456 here, while 2.5e-05 and 1e6 switch to an exponent with a sign and at
// least two digits.
TEST(ConfFloat64, ShortestTextNullForNonFinite) {
  const struct {
    double v;
    std::string want;
  } cases[] = {
      {1e6, "1e+06"},       {2.5e-05, "2.5e-05"}, {123456, "123456"}, {0.25, "0.25"},
      {0.0001, "0.0001"},   {-1.5e300, "-1.5e+300"}, {0, "0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    base::JsonWriter w;
    WriteConfFloat64(w, c.v);
    EXPECT_EQ(w.str(), c.want) << c.v;
  }
  // Reading does not undo writing for each value: null stands for NaN and both infinities in the
  // output but is read as negative infinity.
  EXPECT_EQ(ReadConfFloat64(json(nullptr)).value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ReadConfFloat64(json(2.5)).value(), 2.5);
  // A number inside a string is refused, not parsed.
  EXPECT_FALSE(ReadConfFloat64(json("1")));
}

TEST(FrameMeta, MembersInOrderAndOmittedWhenEmpty) {
  // The version pair is written even when it is zero, so an empty record is not an empty object.
  EXPECT_EQ(MarshalJSON(FrameMeta{}), R"({"typeVersion":[0,0]})");

  FrameMeta m;
  m.Type = std::string(kFrameTypeTimeSeriesMulti);
  m.TypeVersion = {0, 1};
  m.Path = "p";
  m.PathSeparator = "/";
  // An ordered object keeps z ahead of a. The expected text below depends on that, as the plain
  // json type sorts its keys.
  m.Custom = std::make_shared<JSONCustomMeta>(nlohmann::ordered_json::parse(R"({"z":1,"a":[true]})"));
  QueryStat stat;
  stat.DisplayName = "rows";
  stat.Value = 12.5;
  m.Stats = {stat};
  // The severity is written as a name but the inspect type as a number, 3 for kData.
  m.Notices = {Notice{.Severity = NoticeSeverity::kError, .Text = "t", .Link = "l", .Inspect = InspectType::kData}};
  m.Channel = "c";
  // The JSON keys of this member and the next are spelled with "Visualisation", unlike the members
  // themselves; readers of the JSON depend on that spelling.
  m.PreferredVisualization = std::string(kVisTypeLogs);
  m.PreferredVisualizationPluginID = "plug";
  m.ExecutedQueryString = "q";
  m.DataTopic = "annotations";
  m.UniqueRowIDFields = {0, 2};
  const std::string want =
      R"({"type":"timeseries-multi","typeVersion":[0,1],"path":"p","pathSeparator":"/","custom":{"z":1,"a":[true]},)"
      R"("stats":[{"displayName":"rows","value":12.5}],"notices":[{"severity":"error","text":"t","link":"l","inspect":3}],)"
      R"("channel":"c","preferredVisualisationType":"logs","preferredVisualisationPluginId":"plug",)"
      R"("executedQueryString":"q","dataTopic":"annotations","uniqueRowIdFields":[0,2]})";
  EXPECT_EQ(MarshalJSON(m), want);

  FrameMeta back;
  ASSERT_TRUE(FromJSON(json::parse(want), &back));
  // Parsing into the plain json type has put a before z. The same members in another order take
  // the same number of bytes, so the size is compared and not the text.
  EXPECT_EQ(MarshalJSON(back).size(), want.size());  // custom members come back sorted
  EXPECT_EQ(back.Notices[0].Inspect, InspectType::kData);
  EXPECT_EQ(back.Stats[0].Value, 12.5);
  EXPECT_EQ(back.TypeVersion, (FrameTypeVersion{0, 1}));
}

// Frame meta records without a custom part, stats or notices are written
// where their text stands: over every member, present or not, the text is
// the general writer's, also after other text.
TEST(FrameMeta, AppendedJSONIsTheGeneralWritersText) {
  // The empty text makes a member disappear. The others bring quotes, a backslash and a newline to
  // escape, HTML characters, multi-byte UTF-8 and a byte that is not valid UTF-8, where two
  // writers could easily differ.
  const std::string texts[] = {"", "timeseries-multi", "a\"b\\c\n", "<&>", "ü✓", "\xff", std::string(30, 'q')};
  // A fixed seed gives the same records on each run, so the record number in a failure is enough
  // to find it again.
  std::mt19937 rng(11);
  auto pick = [&] { return texts[rng() % std::size(texts)]; };
  for (int i = 0; i < 2000; ++i) {
    FrameMeta m;
    m.Type = pick();
    // About a third of the first numbers span the full 32 bits, the others are 0, 1 or 2. The
    // braces evaluate from left to right, which keeps the order of the draws fixed.
    m.TypeVersion = {static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 3), static_cast<uint32_t>(rng() % 10)};
    m.Path = pick();
    m.PathSeparator = pick();
    m.Channel = pick();
    m.PreferredVisualization = pick();
    m.PreferredVisualizationPluginID = pick();
    m.ExecutedQueryString = pick();
    m.DataTopic = pick();
    // Zero to two ids, so the list is also left out at times. Draws above the int range turn
    // negative and exercise the minus sign.
    for (int n = static_cast<int>(rng() % 3); n > 0; --n) m.UniqueRowIDFields.push_back(static_cast<int>(rng()));
    // Now and then a member the general writer writes, for the path that
    // hands over to it.
    switch (rng() % 8) {
      case 0: m.Custom = std::make_shared<JSONCustomMeta>(nlohmann::ordered_json::parse(R"({"z":1})")); break;
      case 1: m.Stats = {QueryStat{}}; break;
      case 2: m.Notices = {Notice{.Text = "n"}}; break;
      default: break;
    }
    // Text already in the string must stay in front; a writer that cleared or overwrote its target
    // would lose it.
    std::string out = "prefix";
    AppendJSON(out, m);
    ASSERT_EQ(out, "prefix" + MarshalJSON(m)) << "record " << i;
  }
}

TEST(Notice, SeverityNamesAndInspect) {
  // An inspect type that was not set leaves its member out.
  EXPECT_EQ(MarshalJSON(Notice{.Severity = NoticeSeverity::kWarning, .Text = "w"}),
            R"({"severity":"warning","text":"w"})");
  // The severity is info by default and is written all the same.
  EXPECT_EQ(MarshalJSON(Notice{.Text = "i", .Inspect = InspectType::kMeta}),
            R"({"severity":"info","text":"i","inspect":1})");
  Notice n;
  ASSERT_TRUE(FromJSON(json::parse(R"({"severity":"error","text":"x"})"), &n));
  EXPECT_EQ(n.Severity, NoticeSeverity::kError);
  // An unknown name is an error and does not fall back to info.
  auto bad = FromJSON(json::parse(R"({"severity":"fatal","text":"x"})"), &n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unrecognized notice severity fatal");
}

TEST(FieldConfig, MembersInOrderAndOmittedWhenEmpty) {
  EXPECT_EQ(MarshalJSON(FieldConfig{}), "{}");

  FieldConfig c;
  c.DisplayName = "d";
  c.DisplayNameFromDS = "ds";
  c.Path = "p";
  c.Description = "desc";
  // False is written because the member is optional and has been set; an unset one is left out.
  // The same goes for the zero decimals below.
  c.SetFilterable(false);
  c.Writeable = true;
  c.Unit = "bytes";
  // NaN as the maximum is written as null, so the member is present in the text yet reads back as
  // unset.
  c.SetDecimals(0).SetMin(-1).SetMax(std::nan(""));
  c.Interval = 60000;
  // One mapper of each kind. The range has no upper end, so its options carry no "to".
  c.Mappings = {ValueMapper{{{"1", ValueMappingResult{.Text = "one", .Index = 2}}}},
                RangeValueMapper{.From = 0.5, .Result = {.Color = "red"}},
                SpecialValueMapper{.Match = "null", .Result = {.Text = "n/a"}}};
  // The first step starts at negative infinity, which becomes a null value. Its empty state is
  // left out, unlike that of the second.
  c.Thresholds = ThresholdsConfig{
      .Mode = "absolute",
      .Steps = {{-std::numeric_limits<double>::infinity(), "green", ""}, {80, "red", "critical"}}};
  // A plain json object, so the expected text has fixedColor before mode.
  c.Color = json::parse(R"({"mode":"fixed","fixedColor":"blue"})");
  InternalDataLink internal;
  // The ordered type is needed here: queryType must stay ahead of azureTraces in the output, and
  // sorting would swap them.
  internal.Query = nlohmann::ordered_json::parse(R"({"queryType":"Azure Traces","azureTraces":{"a":1}})");
  internal.DatasourceUID = "uid";
  internal.DatasourceName = "name";
  internal.Transformations = {{.Type = "regex", .Field = "f", .Expression = "(.*)"}};
  // The start has a fraction and the end has none, so the text shows "01.5Z" without trailing
  // zeros and "02Z" without a decimal point.
  internal.TimeRange = TimeRange{Time(std::chrono::milliseconds(1500)), Time(std::chrono::seconds(2))};
  c.Links = {DataLink{.Title = "t", .URL = "u"}, DataLink{.Title = "i", .Internal = internal}};
  c.NoValue = "-";
  c.Type = FieldTypeConfig{.Enum = EnumFieldConfig{.Text = {"a", "b"}, .Color = {"red"}}};
  c.Custom = json::parse(R"({"width":100,"align":"auto"})");
  // One piece of the text uses the delimiter j because the expression "(.*)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      MarshalJSON(c),
      R"({"displayName":"d","displayNameFromDS":"ds","path":"p","description":"desc","filterable":false,)"
      R"("writeable":true,"unit":"bytes","decimals":0,"min":-1,"max":null,"interval":60000,)"
      R"("mappings":[{"type":"value","options":{"1":{"text":"one","index":2}}},)"
      R"({"type":"range","options":{"from":0.5,"result":{"color":"red"}}},)"
      R"({"type":"special","options":{"match":"null","result":{"text":"n/a"}}}],)"
      R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red","state":"critical"}]},)"
      R"("color":{"fixedColor":"blue","mode":"fixed"},)"
      R"("links":[{"title":"t","url":"u"},{"title":"i","internal":{"query":{"queryType":"Azure Traces","azureTraces":{"a":1}},)"
      R"j("datasourceUid":"uid","datasourceName":"name","transformations":[{"type":"regex","field":"f","expression":"(.*)"}],)j"
      R"("timeRange":{"from":"1970-01-01T00:00:01.5Z","to":"1970-01-01T00:00:02Z"}}}],)"
      R"("noValue":"-","type":{"enum":{"text":["a","b"],"color":["red"]}},"custom":{"align":"auto","width":100}})");

  FieldConfig back;
  ASSERT_TRUE(FromJSON(json::parse(MarshalJSON(c)), &back));
  // Zero and false come back as set values, not as unset members.
  EXPECT_EQ(back.Decimals, uint16_t{0});
  EXPECT_EQ(back.Filterable, false);
  EXPECT_FALSE(back.Max);  // a null optional member stays unset
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(back.Mappings.size(), 3u);
  EXPECT_EQ(std::get<RangeValueMapper>(back.Mappings[1]).From, 0.5);
  EXPECT_FALSE(std::get<RangeValueMapper>(back.Mappings[1]).To);
  EXPECT_EQ(back.Links[1].Internal->TimeRange->From, Time(std::chrono::milliseconds(1500)));
}

// One marshaller writes many configs in a row: each must read as if written
// alone, whether its links equal the previous config's or not.
TEST(FieldConfigMarshaller, WritesEachConfigAsMarshalJSONDoes) {
  const DataLink portal{.Title = "View", .TargetBlank = true, .URL = "https://portal.localhost/#q?a=1&b=<2>"};
  InternalDataLink internal;
  internal.DatasourceUID = "uid";
  // Builds a separate config object per call, so two calls with equal links give equal contents at
  // different addresses.
  auto with = [](std::vector<DataLink> links, std::string display = "") {
    FieldConfig c;
    c.DisplayName = std::move(display);
    c.Links = std::move(links);
    return std::make_shared<FieldConfig>(std::move(c));
  };
  // Placed twice in the sequence, which makes the marshaller meet the very same object again.
  auto shared = with({portal});
  // The variants below differ from the portal link in one member apiece, so a comparison that
  // overlooked that member would reuse the wrong text.
  DataLink other_url = portal;
  other_url.URL += "&c=3";
  DataLink other_title = portal;
  other_title.Title = "Open";
  DataLink not_blank = portal;
  not_blank.TargetBlank = false;
  DataLink internal_a = portal;
  internal_a.Internal = internal;
  // Title, URL and target stay equal to internal_a, so looking at the outer members alone would
  // not tell the two apart.
  DataLink internal_b = internal_a;
  internal_b.Internal->DatasourceUID = "other";
  // Each config that differs follows one with the portal link alone.
  const std::shared_ptr<FieldConfig> sequence[] = {
      shared,          shared,  // the same object again
      with({portal}, "series a"), with({portal}, "series b"),  // equal copies
      with({other_url}), with({portal}), with({other_title}), with({portal}), with({not_blank}),
      with({portal}), with({portal, portal}), with({portal}), with({}, "no links"), with({portal}),
      with({internal_a}), with({internal_b}),  // differ only in the internal part
      with({portal}),
  };
  // From each place of the sequence on, so that each pair is also the
  // marshaller's first two; each marshaller starts with the links cache the
  // one before left, as the Arrow writer's pooled cache passes on.
  FieldConfigMarshaller::LinksCache carried;
  for (size_t start = 0; start < std::size(sequence); ++start) {
    FieldConfigMarshaller m;
    // Brings in the cache from the round before, which last saw the config at the end of the
    // sequence. The first config of this round must not receive its links unless they are equal.
    std::swap(m.Cache(), carried);
    for (size_t i = start; i < std::size(sequence); ++i) {
      EXPECT_EQ(m.Marshal(*sequence[i]), MarshalJSON(*sequence[i])) << "config " << i << " from " << start;
    }
    // The marshaller ends with this round, so its cache has to be taken out before that.
    std::swap(m.Cache(), carried);
  }
}

// Configs of plain members are written where their text stands, without the
// general writer: over every member, present or not, with texts that need
// escaping and numbers of every form, the text must be the general writer's,
// also when appended after other text.
TEST(FieldConfigMarshaller, PlainConfigsWriteWhatTheGeneralWriterWrites) {
  // Adds to the usual escapes an ampersand entity, invalid UTF-8 bytes, the line separator U+2028,
  // and a control character after forty plain ones, so that a long stretch without escapes ends in
  // one.
  const std::string texts[] = {"", "d", "a\"b\\c\n\t", "<tag>&amp;", "héllo ✓", "\xff\xfe", "\u2028",
                               std::string(40, 'x') + "\x01"};
  // The number forms of the ConfFloat64 test: with exponent, plain, and the three that become
  // null.
  const double floats[] = {0, 1e6, 0.25, -1.5e300, 2.5e-05, 123456, std::nan(""),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Covers links with members missing in different combinations, down to one with none set.
  const DataLink links[] = {
      {.Title = "View", .TargetBlank = true, .URL = "https://portal.localhost/#blade/x?q=%7B%22a%22%3A1%7D&r=<1>"},
      {.Title = "", .TargetBlank = false, .URL = "u"},
      {.Title = "only title"},
      {},
      {.Title = "t\"", .TargetBlank = true},
  };
  InternalDataLink internal;
  internal.DatasourceUID = "uid";
  std::mt19937 rng(7);
  // Returns a reference into the list. That stays valid because the list is itself taken by
  // reference and outlives the call.
  auto pick = [&](const auto& list) -> const auto& { return list[rng() % std::size(list)]; };
  auto maybe = [&] { return rng() % 2 == 0; };
  for (int i = 0; i < 3000; ++i) {
    FieldConfig c;
    if (maybe()) c.DisplayName = pick(texts);
    if (maybe()) c.DisplayNameFromDS = pick(texts);
    if (maybe()) c.Path = pick(texts);
    if (maybe()) c.Description = pick(texts);
    // Two draws give three outcomes: unset, true and false.
    if (maybe()) c.Filterable = maybe();
    if (maybe()) c.Writeable = maybe();
    if (maybe()) c.Unit = pick(texts);
    // Half of the set values are 0, which has to be written, and the rest keep the low 16 bits of
    // a draw.
    if (maybe()) c.Decimals = static_cast<uint16_t>(maybe() ? 0 : rng());
    if (maybe()) c.Min = pick(floats);
    if (maybe()) c.Max = pick(floats);
    if (maybe()) c.Interval = pick(floats);
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) c.Links.push_back(pick(links));
    // About one in eight configs with links gets an internal part, on its last link, so the links
    // before it stay plain.
    if (!c.Links.empty() && rng() % 8 == 0) c.Links.back().Internal = internal;
    if (maybe()) c.NoValue = pick(texts);
    // Now and then a member the general writer writes, for the path that
    // hands over to it.
    switch (rng() % 12) {
      // Cases 0 to 4 set one member outside the plain ones, leaving most configs without it.
      case 0: c.Mappings = {SpecialValueMapper{.Match = "null", .Result = {.Text = "n/a"}}}; break;
      case 1: c.Thresholds = ThresholdsConfig{.Mode = "absolute", .Steps = {{80, "red", ""}}}; break;
      case 2: c.Color = json::parse(R"({"mode":"fixed"})"); break;
      case 3: c.Type = FieldTypeConfig{.Enum = EnumFieldConfig{.Text = {"a"}}}; break;
      case 4: c.Custom = json::parse(R"({"width":100})"); break;
      case 5: c.Custom = json::object(); break;  // empty: written by neither
      default: break;
    }
    const std::string want = MarshalJSON(c);
    // A new marshaller per config means the first call has no earlier links to reuse. The second
    // call, which appends to existing text, repeats the same links on the same marshaller and must
    // give the same text.
    FieldConfigMarshaller m;
    ASSERT_EQ(m.Marshal(c), want) << "config " << i;
    std::string out = "prefix";
    m.Marshal(c, out);
    ASSERT_EQ(out, "prefix" + want) << "config " << i;
  }
}

TEST(FieldConfig, ReadersRefuseWhatTheyDoNotKnow) {
  Threshold t;
  ASSERT_TRUE(FromJSON(json::parse(R"({"value":null,"color":"green"})"), &t));
  EXPECT_EQ(t.Value, -std::numeric_limits<double>::infinity());
  // An absent value means the same as null: the step that starts at negative infinity.
  ASSERT_TRUE(FromJSON(json::parse(R"({"color":"green"})"), &t));
  EXPECT_EQ(t.Value, -std::numeric_limits<double>::infinity());
  // Keys match without regard to case.
  ASSERT_TRUE(FromJSON(json::parse(R"({"Value":5,"STATE":"s"})"), &t));
  EXPECT_EQ(t.Value, 5);
  EXPECT_EQ(t.State, "s");
  // A threshold refuses a member it does not know and names it in the error, whereas a field
  // config, further down, ignores one.
  auto unknown = FromJSON(json::parse(R"({"value":1,"label":"x"})"), &t);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "json: unknown field \"label\"");

  ValueMappings m;
  // The type picks the mapper, so an unknown one leaves no way to read the options and the whole
  // list is refused.
  auto bad = FromJSON(json::parse(R"([{"type":"regex","options":{"pattern":"x"}}])"), &m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown mapping type: regex");

  FieldConfig c;
  // A known member of the wrong type is an error, even though unknown members pass.
  EXPECT_FALSE(FromJSON(json::parse(R"({"unit":5})"), &c));
  ASSERT_TRUE(FromJSON(json::parse(R"({"UNIT":"s","somethingNew":1})"), &c));
  EXPECT_EQ(c.Unit, "s");
}

}  // namespace
}  // namespace kv::sdk::data
