// The Arrow files are checked with an independent reader (Apache Arrow for
// JavaScript): schema, metadata, types, nullability and every value must read
// back exactly as the frame holds them.
#include "sdk/data/arrow_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "sdk/crypto/crypto.h"
#include "tests/support/arrow_reader.h"

namespace kv::sdk::data {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

Time At(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

// How the independent reader names each Arrow type.
std::string readerType(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::kInt8: return "Int8";
    case FieldType::kInt16: return "Int16";
    case FieldType::kInt32: return "Int32";
    case FieldType::kInt64: return "Int64";
    case FieldType::kUint8: return "Uint8";
    case FieldType::kUint16: return "Uint16";
    case FieldType::kUint32: return "Uint32";
    case FieldType::kUint64: return "Uint64";
    case FieldType::kFloat32: return "Float32";
    case FieldType::kFloat64: return "Float64";
    case FieldType::kString: return "Utf8";
    case FieldType::kBool: return "Bool";
    case FieldType::kTime: return "Timestamp[NANOSECOND]";
    case FieldType::kJSON: return "Binary";
    case FieldType::kEnum: return "Uint16";
    default: return "?";
  }
}

std::string typeClass(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::kString: return "string";
    case FieldType::kBool: return "boolean";
    case FieldType::kTime: return "time";
    case FieldType::kJSON: return "other";
    case FieldType::kEnum: return "enum";
    default: return "number";
  }
}

// A cell as the independent reader prints it.
json readerCell(const Field& f, size_t row) {
  if (f.NilAt(row)) return nullptr;
  return std::visit(
      []<typename T>(const T& v) -> json {
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, Time>) return std::to_string(v.time_since_epoch().count());
        else if constexpr (std::is_same_v<T, RawJSON>) return v.text;
        else if constexpr (std::is_same_v<T, EnumItemIndex>) return static_cast<uint16_t>(v);
        else if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else return v;
      },
      f.At(row));
}

json pairs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  json out = json::array();
  for (const auto& [k, v] : kv) out.push_back({k, v});
  return out;
}

// Sample rows per element type: extremes, non-ASCII text, NaN and
// infinities, nanosecond times before and after the epoch.
std::vector<Value> samples(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::kInt8: return {int8_t{-128}, int8_t{127}, int8_t{0}};
    case FieldType::kInt16: return {int16_t{-32768}, int16_t{32767}, int16_t{1}};
    case FieldType::kInt32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1};
    case FieldType::kInt64:
      return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{9007199254740993}};
    case FieldType::kUint8: return {uint8_t{0}, uint8_t{255}, uint8_t{7}};
    case FieldType::kUint16: return {uint16_t{0}, uint16_t{65535}, uint16_t{9}};
    case FieldType::kUint32: return {uint32_t{0}, std::numeric_limits<uint32_t>::max(), uint32_t{5}};
    case FieldType::kUint64:
      return {uint64_t{0}, std::numeric_limits<uint64_t>::max(), uint64_t{18446744073709551557ull}};
    case FieldType::kFloat32: return {1.5f, -0.1f, std::numeric_limits<float>::infinity()};
    case FieldType::kFloat64:
      return {std::nan(""), -std::numeric_limits<double>::infinity(), -1.2345678901234567e-300};
    case FieldType::kString: return {std::string(""), std::string("héllo wörld ✓ 日本"), std::string("a\"b\\c\n\t")};
    case FieldType::kBool: return {true, false, true};
    case FieldType::kTime: return {At(1), At(1709210096123456789), At(-1)};
    case FieldType::kJSON: return {RawJSON{R"({"a":[1,2],"b":"ü"})"}, RawJSON{"[]"}, RawJSON{"\"x\""}};
    default: return {EnumItemIndex{0}, EnumItemIndex{65535}, EnumItemIndex{3}};
  }
}

// Every field type in both nullabilities; nullable fields have a null middle row.
Frame allTypes() {
  Frame f("all types");
  f.RefID = "A";
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    const auto t = static_cast<FieldType>(i);
    auto field = NewFieldFromFieldType(t, 0);
    field->Name = std::string(ItemTypeString(t));
    auto vals = samples(t);
    for (size_t r = 0; r < vals.size(); ++r) field->Append(IsNullable(t) && r == 1 ? Value{} : vals[r]);
    f.Fields.push_back(field);
  }
  return f;
}

// Longer columns: bit-packed booleans across byte edges, text columns built
// out of order and with a trailing run of nulls or empty rows.
Frame longColumns() {
  constexpr size_t kRows = 21;
  auto f = NewFrameOfFieldTypes("long", kRows,
                                {FieldType::kNullableBool, FieldType::kNullableString, FieldType::kString,
                                 FieldType::kBool, FieldType::kNullableFloat64});
  f->SetFieldNames({"flags", "sparse", "dense", "bits", "numbers"}).value();
  for (size_t r = 0; r < kRows; ++r) {
    if (r % 7 != 0 && r != 8 && r != 15) f->Set(0, r, r % 3 == 0);
    f->Set(3, r, r % 2 == 1 || r == 16);
    if (r % 4 == 2) f->Set(4, r, static_cast<double>(r) * 1.25);
  }
  f->Set(1, 5, std::string("five"));
  f->Set(1, 2, std::string("two"));
  f->Set(1, 5, std::string("FIVE!"));
  f->Set(2, 0, std::string("zero"));
  f->Set(2, 3, std::string("drei"));
  f->Set(2, 1, std::string("one"));
  return *f;
}

Frame withMetadata() {
  auto labelled = NewField("cpu", Labels{{"host", "a<b"}, {"dc", "west"}}, {0.5, 1.5});
  auto empty_labels = NewField("mem", Labels{}, {int64_t{1}, int64_t{2}});
  auto configured = NewField("t", std::nullopt, {At(1'000'000'000), At(2'000'000'001)});
  FieldConfig cfg;
  cfg.DisplayName = "Time";
  cfg.Unit = "ms";
  cfg.SetDecimals(2).SetMin(0).SetMax(1e6);
  cfg.Links.push_back(DataLink{.Title = "View", .TargetBlank = true, .URL = "https://example.localhost/a?b=1&c=2"});
  configured->SetConfig(cfg);
  Frame f("metrics", {configured, labelled, empty_labels});
  f.RefID = "B";
  FrameMeta meta;
  meta.Type = std::string(kFrameTypeTimeSeriesMulti);
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "Perf | take 1";
  f.SetMeta(meta);
  return f;
}

struct ArrowCase {
  std::string name;
  std::function<Frame()> build;
  json schema_metadata;
  // Field metadata by field index, when the case states it exactly.
  std::map<size_t, json> field_metadata;
};

void PrintTo(const ArrowCase& c, std::ostream* os) { *os << c.name; }

class ArrowRoundTrip : public ::testing::TestWithParam<ArrowCase> {};

TEST_P(ArrowRoundTrip, IndependentReaderReadsBackTheFrame) {
  const ArrowCase& c = GetParam();
  const Frame frame = c.build();
  auto blob = MarshalArrow(frame);
  ASSERT_TRUE(blob) << blob.error().Message();
  ASSERT_GE(blob->size(), 20u);
  EXPECT_EQ(blob->substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(blob->substr(blob->size() - 6), "ARROW1");

  auto read = kv::test::ReadArrowIndependently(*blob);
  ASSERT_TRUE(read) << read.error().Message();
  const json& doc = *read;
  const size_t rows = frame.Rows();
  EXPECT_EQ(doc["format"], "file");
  EXPECT_EQ(doc["metadataVersion"], 4);  // V5
  EXPECT_EQ(doc["recordBatches"], rows > 0 ? 1 : 0);
  EXPECT_EQ(doc["numRows"], rows);
  EXPECT_EQ(doc["schema"]["metadata"], c.schema_metadata);

  const json& fields = doc["schema"]["fields"];
  ASSERT_EQ(fields.size(), frame.Fields.size());
  ASSERT_EQ(doc["columns"].size(), frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const Field& f = *frame.Fields[i];
    SCOPED_TRACE("field " + std::to_string(i) + " " + f.Name);
    EXPECT_EQ(fields[i]["name"], f.Name);
    EXPECT_EQ(fields[i]["type"], readerType(f.Type()));
    EXPECT_EQ(fields[i]["nullable"], f.Nullable());
    if (auto it = c.field_metadata.find(i); it != c.field_metadata.end()) {
      EXPECT_EQ(fields[i]["metadata"], it->second);
    } else {
      EXPECT_EQ(fields[i]["metadata"], pairs({{"tstype", typeClass(f.Type())}}));
    }
    json want = json::array();
    size_t nulls = 0;
    for (size_t r = 0; r < rows; ++r) {
      want.push_back(readerCell(f, r));
      nulls += f.NilAt(r) ? 1 : 0;
    }
    EXPECT_EQ(doc["columns"][i]["values"], want);
    EXPECT_EQ(doc["columns"][i]["nullCount"], nulls);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ArrowRoundTrip,
    ::testing::Values(
        ArrowCase{"AllTypes", allTypes, pairs({{"name", "all types"}, {"refId", "A"}}), {}},
        ArrowCase{"LongColumns", longColumns, pairs({{"name", "long"}, {"refId", ""}}), {}},
        ArrowCase{"NoFields", [] { return Frame(); }, pairs({{"name", ""}, {"refId", ""}}), {}},
        ArrowCase{"FieldsWithoutRows",
                  [] {
                    auto f = NewFrameOfFieldTypes("none", 0, {FieldType::kTime, FieldType::kNullableFloat64,
                                                              FieldType::kNullableString, FieldType::kJSON});
                    f->SetMeta(FrameMeta{});
                    return *f;
                  },
                  pairs({{"meta", R"({"typeVersion":[0,0]})"}, {"name", "none"}, {"refId", ""}}),
                  {}},
        ArrowCase{"MetadataLabelsConfig", withMetadata,
                  pairs({{"meta",
                          R"({"type":"timeseries-multi","typeVersion":[0,1],"executedQueryString":"Perf | take 1"})"},
                         {"name", "metrics"},
                         {"refId", "B"}}),
                  {{0, pairs({{"config",
                               R"({"displayName":"Time","unit":"ms","decimals":2,"min":0,"max":1e+06,)"
                               R"("links":[{"title":"View","targetBlank":true,)"
                               R"("url":"https://example.localhost/a?b=1\u0026c=2"}]})"},
                              {"tstype", "time"}})},
                   {1, pairs({{"labels", R"({"dc":"west","host":"a\u003cb"})"}, {"tstype", "number"}})},
                   {2, pairs({{"labels", "{}"}, {"tstype", "number"}})}}}),
    [](const auto& info) { return info.param.name; });

TEST(MarshalArrow, RefusesFramesItCannotEncodeWithoutOutput) {
  Frame uneven("x", {NewField("a", std::nullopt, {1.0}), NewField("b", std::nullopt, {1.0, 2.0})});
  auto r = MarshalArrow(uneven);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "frame has different field lengths, field 0 is len 1 but field 1 is len 2");

  Frame missing("x", {NewField("a", std::nullopt, {1.0}), nullptr});
  EXPECT_EQ(MarshalArrow(missing).error().Message(), "frame's field at index 1 is nil");

  Frames list{std::make_shared<Frame>(withMetadata()), nullptr};
  auto all = MarshalArrow(list);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "frame can not be nil");
}

TEST(MarshalArrow, EncodesAListFrameByFrameInOrder) {
  Frames list{std::make_shared<Frame>(withMetadata()), std::make_shared<Frame>("second")};
  auto blobs = MarshalArrow(list);
  ASSERT_TRUE(blobs) << blobs.error().Message();
  ASSERT_EQ(blobs->size(), 2u);
  EXPECT_EQ((*blobs)[0], MarshalArrow(*list[0]).value());
  auto second = kv::test::ReadArrowIndependently((*blobs)[1]);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["schema"]["metadata"], pairs({{"name", "second"}, {"refId", ""}}));
}

// The frames of one answer are encoded together, their fields' links written
// once; each file must still be byte for byte the one its frame makes alone.
TEST(MarshalArrow, AListOfFramesSharingLinksEncodesEachAsAlone) {
  auto seriesFrame = [](const DataLink& link, std::string display) {
    auto time = NewField("Time", std::nullopt, {At(1'000'000'000), At(2'000'000'000)});
    auto value = NewField("cpu", Labels{{"host", display}}, {0.5, 1.5});
    FieldConfig tc;
    tc.Links.push_back(link);
    time->SetConfig(tc);
    FieldConfig vc;
    vc.DisplayName = std::move(display);
    vc.Unit = "percent";
    vc.Links.push_back(link);
    value->SetConfig(vc);
    auto f = std::make_shared<Frame>("", std::vector<std::shared_ptr<Field>>{time, value});
    f->RefID = "A";
    return f;
  };
  const DataLink a{.Title = "View query in Azure Portal", .TargetBlank = true,
                   .URL = "https://portal.localhost/#blade/x?q=%7B%22a%22%3A1%7D&r=<1>"};
  DataLink b = a;
  b.URL = "https://portal.localhost/#blade/y";
  Frames list{seriesFrame(a, "one"), seriesFrame(a, "two"), seriesFrame(b, "three"),
              std::make_shared<Frame>(withMetadata()), seriesFrame(a, "four"), seriesFrame(a, "four")};
  auto blobs = MarshalArrow(list);
  ASSERT_TRUE(blobs) << blobs.error().Message();
  ASSERT_EQ(blobs->size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ((*blobs)[i], MarshalArrow(*list[i]).value());
    auto read = kv::test::ReadArrowIndependently((*blobs)[i]);
    ASSERT_TRUE(read) << read.error().Message();
    const json& fields = (*read)["schema"]["fields"];
    for (size_t j = 0; j < list[i]->Fields.size(); ++j) {
      if (const auto& config = list[i]->Fields[j]->Config) {
        EXPECT_EQ(fields[j]["metadata"][0], json::array({"config", MarshalJSON(*config)})) << "field " << j;
      }
    }
  }
}

// The host reads these files as they are: every byte is pinned (a digest per
// frame), so a faster writer cannot drift from the files it has always sent,
// even where a reader would not notice.
TEST(MarshalArrow, FilesStayByteForByteTheSame) {
  const struct {
    std::string name;
    std::function<Frame()> build;
    std::string sha256;
  } cases[] = {
      {"all types", allTypes, "0a61c72dc29daffe9e4a3fafaa376a3898284ddf2786031811a2f46bd9a6a460"},
      {"long columns", longColumns, "f16284e45943d905e891ac07dbdad3261d2db776bee5e9e2073852f1a8e3e924"},
      {"no fields", [] { return Frame(); }, "c9cf974db568885bfd89501e98454bb790ed9287c4a1c7e16037d1bc0a713021"},
      {"fields without rows",
       [] {
         auto f = NewFrameOfFieldTypes("none", 0, {FieldType::kTime, FieldType::kNullableString});
         f->SetMeta(FrameMeta{});
         return *f;
       },
       "e19781bc1eac457c0ab3e9471aedbfc47ba56ad0858fbb58004a009b31469757"},
      {"metadata, labels and config", withMetadata, "91c2c917b0ad7202ebd7b2816b37fc3b11b4e2bb9c26937cc928eac69ce000a8"},
  };
  for (const auto& c : cases) {
    auto blob = MarshalArrow(c.build());
    ASSERT_TRUE(blob) << c.name << ": " << blob.error().Message();
    EXPECT_EQ(crypto::Sha256Hex(*blob), c.sha256) << c.name;
  }
}

}  // namespace
}  // namespace kv::sdk::data

namespace kv::sdk::data {
namespace {

// Columns long enough that most of their buffers are lent rather than
// copied, beside short ones that are copied: fixed width, nullable with
// nulls, text whose last rows are empty (offsets to complete), booleans.
Frame largeColumns() {
  constexpr size_t kRows = 300;
  auto f = NewFrameOfFieldTypes("large", kRows,
                                {FieldType::kTime, FieldType::kNullableFloat64, FieldType::kString,
                                 FieldType::kBool, FieldType::kInt8, FieldType::kNullableJSON});
  f->SetFieldNames({"time", "value", "host", "up", "small", "doc"}).value();
  f->RefID = "A";
  for (size_t r = 0; r < kRows; ++r) {
    f->Set(0, r, At(static_cast<int64_t>(r) * 1'000'000'000));
    if (r % 5 != 0) f->Set(1, r, static_cast<double>(r) / 4);
    if (r < 250) f->Set(2, r, "host-" + std::to_string(r % 17));
    f->Set(3, r, r % 3 == 0);
    f->Set(4, r, static_cast<int8_t>(r));
    if (r % 2) f->Set(5, r, RawJSON{R"({"n":)" + std::to_string(r) + "}"});
  }
  return *f;
}

// The bytes of a drained file, and the memory its lent pieces are.
struct Drained {
  std::string bytes;
  std::vector<const void*> lent;
};

Drained drain(ArrowFile& file) {
  Drained out;
  file.Drain([&](std::string_view own) { out.bytes += own; },
             [&](ArrowFile::Lent&& piece) {
               EXPECT_TRUE(piece.holder);
               out.lent.push_back(piece.data);
               out.bytes.append(reinterpret_cast<const char*>(piece.data), piece.size);
             });
  return out;
}

bool contains(const std::vector<const void*>& list, const void* p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// A consumed frame gives byte for byte the file MarshalArrow makes of the
// same frame, whatever was lent; only memory nobody else holds is lent, and
// what is lent is the columns' own memory, not a copy.
TEST(MarshalArrowConsuming, GivesTheSameFileLendingOnlyWhatNobodyElseHolds) {
  enum class Held { kNothing, kFrame, kField };
  const struct {
    std::string name;
    std::function<Frame()> build;
    Held held;
    std::vector<size_t> lent_fields;  // fields whose values buffer goes out as it is
  } cases[] = {
      {"short columns", longColumns, Held::kNothing, {}},
      {"metadata, labels and config", withMetadata, Held::kNothing, {}},
      {"no rows", [] { return Frame("none"); }, Held::kNothing, {}},
      {"large columns", largeColumns, Held::kNothing, {0, 1, 2, 5}},
      {"large columns, the frame held elsewhere", largeColumns, Held::kFrame, {}},
      {"large columns, a field held elsewhere", largeColumns, Held::kField, {1, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = MarshalArrow(c.build()).value();
    auto frame = std::make_shared<Frame>(c.build());
    std::shared_ptr<Frame> other_frame = c.held == Held::kFrame ? frame : nullptr;
    std::shared_ptr<Field> other_field = c.held == Held::kField ? frame->Fields[0] : nullptr;
    std::vector<const void*> values;
    for (const auto& f : frame->Fields) values.push_back(f->Values().data());

    auto file = MarshalArrowConsuming(std::move(frame));
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->Size(), want.size());
    EXPECT_EQ(file->Whole(), c.lent_fields.empty());
    EXPECT_EQ(file->Flatten(), want);
    const Drained got = drain(*file);
    EXPECT_EQ(got.bytes, want);
    EXPECT_EQ(got.lent.size() > 0, !c.lent_fields.empty());
    for (size_t i : c.lent_fields) EXPECT_TRUE(contains(got.lent, values[i])) << "field " << i;
    if (other_field) {
      EXPECT_FALSE(contains(got.lent, other_field->Values().data()));
      EXPECT_EQ(other_field->Name, "time");
      EXPECT_EQ(other_field->Len(), 300u);
    }
    EXPECT_TRUE(file->Whole());
    // What others hold is as it was.
    if (other_frame) {
      EXPECT_EQ(MarshalArrow(*other_frame).value(), want);
    }
  }
}

// The series of one answer share their time field: consumed one by one,
// each file lends it while later frames still hold it, unless something
// outside the answer holds it too.
TEST(MarshalArrowConsuming, FramesOfOneAnswerLendTheFieldsOnlyTheyHold) {
  for (bool held_outside : {false, true}) {
    SCOPED_TRACE(held_outside ? "time held outside" : "time held by the frames alone");
    std::vector<Time> times;
    for (int64_t i = 0; i < 500; ++i) times.push_back(At(i * 60'000'000'000));
    auto time = NewField("time", std::nullopt, times);
    Frames frames;
    std::vector<std::string> want;
    for (int s = 0; s < 3; ++s) {
      auto value = NewField("value", Labels{{"series", std::to_string(s)}}, std::vector<double>(500, s + 0.5));
      frames.push_back(std::make_shared<Frame>("", std::vector<std::shared_ptr<Field>>{time, value}));
      want.push_back(MarshalArrow(*frames.back()).value());
    }
    const void* time_bytes = time->Values().data();
    if (!held_outside) time.reset();

    ArrowAnswerWriter writer;
    writer.ExpectFrames(frames);
    for (size_t i = 0; i < frames.size(); ++i) {
      auto file = writer.Consume(std::move(frames[i]));
      ASSERT_TRUE(file) << file.error().Message();
      const Drained got = drain(*file);
      EXPECT_EQ(got.bytes, want[i]) << "frame " << i;
      EXPECT_EQ(contains(got.lent, time_bytes), !held_outside) << "frame " << i;
      EXPECT_EQ(got.lent.size(), held_outside ? 1u : 2u) << "frame " << i;
    }
  }
}

TEST(MarshalArrowConsuming, RefusesAFrameItCannotEncode) {
  auto uneven = std::make_shared<Frame>(largeColumns());
  uneven->Fields[3]->Append(true);
  auto r = MarshalArrowConsuming(std::move(uneven));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "frame has different field lengths, field 0 is len 300 but field 3 is len 301");
  EXPECT_EQ(ArrowAnswerWriter().Consume(nullptr).error().Message(), "frame can not be nil");
}

}  // namespace
}  // namespace kv::sdk::data
