/*
 * Checks the conversion of long time series frames, where a row carries its series as factor
 * values, into wide frames with one value field per series. Small fixed frames pin the expected
 * shape, the refusals, the cell limit, the fill modes and the series order; several of them start
 * from one shared three-row frame that a test then alters. A seeded generator afterwards feeds
 * larger frames to both ways of building and compares the outcomes, so the fixed cases say what is
 * right and the generated ones that the two ways agree. The ordering of wide fields is also tested
 * by itself.
 */
#include "sdk/data/long_to_wide.h"

#include <gtest/gtest.h>

#include "sdk/data/arrow_writer.h"

namespace kv::sdk::data {
namespace {

// Counts from the Unix epoch, so T(1) is one second after it.
Time T(int64_t s) { return Time(std::chrono::seconds(s)); }

// Copies the cells out so that one EXPECT_EQ compares a whole column; a null cell arrives as an
// empty Value.
std::vector<Value> column(const Field& f) {
  std::vector<Value> out;
  for (size_t r = 0; r < f.Len(); ++r) out.push_back(f.At(r));
  return out;
}

// Long takes a time field, a value field and a factor, which is a text or boolean field. Without a
// factor the frame is wide; without a time field, or with nothing but time and text, it is
// neither. The order of the fields does not matter, as the last case shows with its number ahead
// of the time.
TEST(TimeSeriesSchema, ClassifiesFrames) {
  auto time = [] { return NewField("t", std::nullopt, {T(1)}); };
  auto text = [] { return NewField("host", std::nullopt, {"a"}); };
  auto num = [] { return NewField("v", std::nullopt, {1.0}); };
  const struct {
    std::string name;
    Frame frame;
    TimeSeriesType want;
  } cases[] = {
      {"time, text, two numbers", Frame("", {time(), text(), num(), num()}), TimeSeriesType::kLong},
      {"time and numbers", Frame("", {time(), num(), num()}), TimeSeriesType::kWide},
      {"time and text", Frame("", {time(), text()}), TimeSeriesType::kNot},
      {"numbers only", Frame("", {num(), text()}), TimeSeriesType::kNot},
      {"no fields", Frame(), TimeSeriesType::kNot},
      {"bool factor", Frame("", {num(), time(), NewField("up", std::nullopt, std::vector<bool>{true})}),
       TimeSeriesType::kLong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame.TimeSeriesSchema().Type, c.want) << c.name;
  }
  // Two time fields stand at 1 and 3, the first nullable and the second not, so the index and the
  // nullable flag both show that the earlier one was picked.
  Frame f("", {num(), NewField("t", std::nullopt, std::vector<std::optional<Time>>{T(1)}), text(), time()});
  const auto s = f.TimeSeriesSchema();
  EXPECT_EQ(s.TimeIndex, 1);
  EXPECT_TRUE(s.TimeIsNullable);
  EXPECT_EQ(s.ValueIndices, (std::vector<int>{0, 3}));  // a second time field is a value
  EXPECT_EQ(s.FactorIndices, (std::vector<int>{2}));
}

// (t1, "a", 1), (t1, "b", 2), (t2, "a", 3) with the value field `type`.
Frame threeRows(FieldType type) {
  // Starts at length 0 and takes plain int64 values for the nullable type too, so a caller can
  // switch the type without other changes.
  auto values = NewFieldFromFieldType(type, 0);
  values->Name = "count";
  for (int64_t v : {1, 2, 3}) values->Append(v);
  Frame f("long", {NewField("time", std::nullopt, {T(1), T(1), T(2)}), NewField("host", std::nullopt, {"a", "b", "a"}),
                   values});
  // The query string lets a test see that the other members of the meta record survive when the
  // conversion sets its type.
  f.SetMeta(FrameMeta{.ExecutedQueryString = "q"});
  return f;
}

TEST(LongToWide, OneValueFieldPerSeries) {
  for (FieldType type : {FieldType::kInt64, FieldType::kNullableInt64}) {
    SCOPED_TRACE(ItemTypeString(type));
    // Kept as a named frame because its Meta is compared after the conversion.
    const Frame long_frame = threeRows(type);
    // No fill mode, and a cell limit of 0, which means no limit.
    auto wide = LongToWideWithLimit(long_frame, std::nullopt, 0);
    ASSERT_TRUE(wide) << wide.error().Message();
    const Frame& w = **wide;
    EXPECT_EQ(w.Name, "long");
    // The time field, then the single value field once for each of the two hosts: 1 + 2 = 3.
    ASSERT_EQ(w.Fields.size(), 3u);
    EXPECT_EQ(w.Fields[0]->Name, "time");
    EXPECT_EQ(w.Fields[0]->Type(), FieldType::kTime);
    EXPECT_FALSE(w.Fields[0]->Labels);
    // The two long rows at T(1) fall into one wide row, so three rows become two.
    EXPECT_EQ(column(*w.Fields[0]), (std::vector<Value>{T(1), T(2)}));
    for (size_t i : {1, 2}) {
      EXPECT_EQ(w.Fields[i]->Name, "count");
      EXPECT_EQ(w.Fields[i]->Type(), type);
    }
    EXPECT_EQ(*w.Fields[1]->Labels, (Labels{{"host", "a"}}));
    EXPECT_EQ(column(*w.Fields[1]), (std::vector<Value>{int64_t{1}, int64_t{3}}));
    EXPECT_EQ(*w.Fields[2]->Labels, (Labels{{"host", "b"}}));
    // Host b has no row at T(2). Without a fill mode the cell is null where the type allows it and
    // 0 in a plain int64 field, where it cannot be told from a real zero.
    const Value missing = IsNullable(type) ? Value{} : Value(int64_t{0});
    EXPECT_EQ(column(*w.Fields[2]), (std::vector<Value>{int64_t{2}, missing}));
    // The meta record is the long frame's own, typed on success.
    EXPECT_EQ(w.Meta, long_frame.Meta);
    EXPECT_EQ(w.Meta->Type, "timeseries-wide");
    EXPECT_EQ(w.Meta->TypeVersion, (FrameTypeVersion{0, 1}));
    EXPECT_EQ(w.Meta->ExecutedQueryString, "q");
  }
}

TEST(LongToWide, RefusesInputItCannotConvert) {
  // Reads the error without testing for success first, so it may be called only with frames that
  // are refused.
  auto convert = [](Frame f) { return LongToWideWithLimit(f, std::nullopt, 0).error().Message(); };
  Frame unsorted = threeRows(FieldType::kInt64);
  // Equal neighbours are fine, since a long frame repeats a time for its series; the step down
  // from T(2) to T(1) is what gets refused.
  unsorted.Fields[0] = NewField("time", std::nullopt, {T(2), T(2), T(1)});
  EXPECT_EQ(convert(unsorted),
            "unable to process the data because it is not sorted in ascending order by time, please updated your query "
            "to sort the data by time if possible");

  Frame null_time = threeRows(FieldType::kInt64);
  // The non-null times still ascend, so the null in the middle row is the sole reason for the
  // refusal.
  null_time.Fields[0] = NewField("time", std::nullopt, std::vector<std::optional<Time>>{T(1), std::nullopt, T(2)});
  EXPECT_EQ(convert(null_time),
            "unable to process the data to wide series because input has null time values, make sure all time values "
            "are not null");

  // No text or boolean field, so the schema says wide, and the message names the type that was
  // found.
  Frame wide("", {NewField("t", std::nullopt, {T(1)}), NewField("v", std::nullopt, {1.0})});
  EXPECT_EQ(convert(wide), "can not convert to wide series, expected long format series input but got wide series");
  EXPECT_EQ(convert(Frame()), "can not convert to wide series, expected long format series input but got not series");

  Frame empty = threeRows(FieldType::kInt64);
  // Clear drops the rows but keeps the field types. The frame still classifies as long and so gets
  // as far as the check for rows.
  for (auto& f : empty.Fields) f->Clear();
  EXPECT_EQ(convert(empty), "can not convert to wide series, input fields have no rows");

  Frame uneven = threeRows(FieldType::kInt64);
  // Lengths are compared with field 0, which is why the message names fields 0 and 2 and not the
  // host field between them.
  uneven.Fields[2]->Append(int64_t{4});
  EXPECT_EQ(convert(uneven), "frame has different field lengths, field 0 is len 3 but field 2 is len 4");

  // A field without a vector is an error value, not an exception.
  Frame vectorless = threeRows(FieldType::kInt64);
  vectorless.Fields.push_back(std::make_shared<Field>());
  // The schema counts the field at index 3 among the values, so the frame still passes as long and
  // the refusal comes from the check for a vector.
  EXPECT_EQ(vectorless.TimeSeriesSchema().ValueIndices, (std::vector<int>{2, 3}));
  EXPECT_EQ(convert(vectorless), "frame's field at index 3 is nil");

  Frame dup = threeRows(FieldType::kInt64);
  // Labels are keyed by the factor's name, so two factors called host cannot both go into one
  // label set. The text shows the first host value, a.
  dup.Fields.push_back(NewField("host", std::nullopt, {"x", "y", "z"}));
  EXPECT_EQ(convert(dup), "duplicate key 'host' in lables: host=a");
  EXPECT_FALSE(dup.Meta->Type.size());  // the input's meta is untouched on failure
}

TEST(LongToWide, CellLimit) {
  // Four times, one series with two value fields: 3 wide fields.
  auto build = [](int times) {
    // The unnamed fields are built empty and filled by AppendRow, which takes one value per field
    // in field order. The text is constant, so there is one series however many times are added.
    Frame f("", {NewFieldFromFieldType(FieldType::kTime, 0), NewFieldFromFieldType(FieldType::kString, 0),
                 NewFieldFromFieldType(FieldType::kFloat64, 0), NewFieldFromFieldType(FieldType::kFloat64, 0)});
    for (int i = 0; i < times; ++i) f.AppendRow(T(i), "s", 1.0, 2.0);
    return f;
  };
  // Cells are rows times fields with the time field included: 4 * 3 = 12 is over 10.
  auto failed = LongToWideWithLimit(build(4), std::nullopt, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "unable to convert the data to wide series because the result is too large, add filters or aggregation to "
            "the query to reduce the number of timestamps or series: 4 rows and 3 fields exceed the limit of 10 cells");
  // The error can be recognised by its kind or by comparing it with the sentinel. Another refusal
  // under the same limit, here of an empty frame, must not carry that kind, or callers would take
  // it for a result that is too large.
  EXPECT_TRUE(IsKind(failed.error(), kWideCellLimitKind));
  EXPECT_TRUE(Is(failed.error(), ErrWideCellLimit()));
  EXPECT_FALSE(IsKind(LongToWideWithLimit(Frame(), std::nullopt, 10).error(), kWideCellLimitKind));

  // 3 * 3 = 9 cells stay within 10.
  auto passed = LongToWideWithLimit(build(3), std::nullopt, 10);
  ASSERT_TRUE(passed) << passed.error().Message();
  EXPECT_EQ((*passed)->Rows(), 3u);
  // With limit 0 even 40 * 3 = 120 cells pass.
  EXPECT_TRUE(LongToWideWithLimit(build(40), std::nullopt, 0));
}

TEST(LongToWide, FillModes) {
  // Series a at t1 and t3, series b at t2 only.
  auto build = [] {
    return Frame("", {NewField("t", std::nullopt, {T(1), T(2), T(3)}), NewField("k", std::nullopt, {"a", "b", "a"}),
                      NewField("v", std::nullopt, {int32_t{10}, int32_t{20}, int32_t{30}})});
  };
  // Field 1 of the result is series a and field 2 series b, as series are ordered by factor value.
  // The columns are copied out, so they outlive the converted frame.
  auto fields = [&](std::optional<FillMissing> fill) {
    auto w = LongToWideWithLimit(build(), fill, 0);
    EXPECT_TRUE(w) << w.error().Message();
    return std::pair{column(*(*w)->Fields[1]), column(*(*w)->Fields[2])};
  };
  const Value null{};
  // Series a has a gap at T(2) and takes over 10 from T(1).
  auto [prev_a, prev_b] = fields(FillMissing{.Mode = FillMode::kPrevious});
  EXPECT_EQ(prev_a, (std::vector<Value>{10, 10, 30}));
  // Series b has nothing before T(2), so its first cell is null although the long field holds
  // plain int32 values. This mode can therefore yield nulls where the conversion without a fill
  // mode gives 0.
  EXPECT_EQ(prev_b, (std::vector<Value>{null, 20, 20}));
  auto [null_a, null_b] = fields(FillMissing{.Mode = FillMode::kNull});
  EXPECT_EQ(null_a, (std::vector<Value>{10, null, 30}));
  EXPECT_EQ(null_b, (std::vector<Value>{null, 20, null}));
  // Rounding down or to the nearest integer would give -8, so the fraction .9 shows that neither
  // is done.
  auto [val_a, val_b] = fields(FillMissing{.Mode = FillMode::kValue, .Value = -7.9});
  EXPECT_EQ(val_a, (std::vector<Value>{10, -7, 30}));  // truncated toward zero, type kept
  EXPECT_EQ(val_b, (std::vector<Value>{-7, 20, -7}));
  auto [none_a, none_b] = fields(std::nullopt);
  EXPECT_EQ(none_a, (std::vector<Value>{10, 0, 30}));
  EXPECT_EQ(none_b, (std::vector<Value>{0, 20, 0}));

  // The second time field counts as a value field, and a fill number has no meaning for it. The
  // conversion then fails instead of leaving the gaps unfilled.
  Frame times("", {NewField("t", std::nullopt, {T(1), T(2)}), NewField("k", std::nullopt, {"a", "b"}),
                   NewField("when", std::nullopt, {T(5), T(6)})});
  EXPECT_EQ(LongToWideWithLimit(times, FillMissing{.Mode = FillMode::kValue, .Value = 1}, 0).error().Message(),
            "no numeric value");
}

TEST(LongToWide, SeriesFromBooleanAndNullFactors) {
  // The rows share T(1), so the wide frame has a single row, and the numbers 1.0, 2.0 and 3.0 tell
  // which long row a series came from.
  Frame f("", {NewField("t", std::nullopt, {T(1), T(1), T(1)}),
               NewField("up", std::nullopt, std::vector<std::optional<bool>>{true, std::nullopt, false}),
               NewField("zone", std::nullopt, std::vector<std::optional<std::string>>{"z", std::nullopt, "z"}),
               NewField("v", std::nullopt, {1.0, 2.0, 3.0})});
  auto w = LongToWideWithLimit(f, std::nullopt, 0);
  ASSERT_TRUE(w) << w.error().Message();
  // A null boolean reads "false" and a null text "": three series, ordered
  // by the factor values in field order.
  ASSERT_EQ((*w)->Fields.size(), 4u);
  EXPECT_EQ(*(*w)->Fields[1]->Labels, (Labels{{"up", "false"}, {"zone", ""}}));
  EXPECT_EQ(column(*(*w)->Fields[1]), (std::vector<Value>{2.0}));
  EXPECT_EQ(*(*w)->Fields[2]->Labels, (Labels{{"up", "false"}, {"zone", "z"}}));
  EXPECT_EQ(column(*(*w)->Fields[2]), (std::vector<Value>{3.0}));
  EXPECT_EQ(*(*w)->Fields[3]->Labels, (Labels{{"up", "true"}, {"zone", "z"}}));
  EXPECT_EQ(column(*(*w)->Fields[3]), (std::vector<Value>{1.0}));
}

TEST(LongToWide, SameNamedValueFieldsSortByLabels) {
  // Host b stands before host a in the rows, so keeping the input order would fail the test.
  Frame f("", {NewField("t", std::nullopt, {T(1), T(1)}), NewField("host", std::nullopt, {"b", "a"}),
               NewField("v", std::nullopt, {1.0, 2.0}), NewField("v", std::nullopt, {3.0, 4.0})});
  auto w = LongToWideWithLimit(f, std::nullopt, 0);
  ASSERT_TRUE(w) << w.error().Message();
  std::vector<std::pair<std::string, Value>> got;
  // Starts at 1 because field 0 is the time field, which has no labels to look up.
  for (size_t i = 1; i < (*w)->Fields.size(); ++i) {
    got.emplace_back((*w)->Fields[i]->Labels->at("host"), (*w)->Fields[i]->At(0));
  }
  // Within the name "v": host a first; the two fields of one series keep their order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Value>>{{"a", 2.0}, {"a", 4.0}, {"b", 1.0}, {"b", 3.0}}));
}

// Both ways of building give the same wide frame (as its Arrow file) or the
// same error.
std::string wideOutcome(const Frame& long_frame, int64_t limit, WideBuilding building) {
  // Turns success and failure alike into one string. The prefixes keep a refused conversion apart
  // from a frame that converts but cannot be written, and two refusals match only if their
  // messages do.
  auto wide = LongToWideWithLimit(long_frame, std::nullopt, limit, building);
  if (!wide) return "fault: " + wide.error().Message();
  auto blob = MarshalArrow(**wide);
  return blob ? *blob : "arrow fault: " + blob.error().Message();
}

void expectSameWide(const Frame& long_frame, int64_t limit = 0) {
  const std::string direct = wideOutcome(long_frame, limit, WideBuilding::kDirect);
  const std::string general = wideOutcome(long_frame, limit, WideBuilding::kGeneral);
  if (direct == general) return;
  // Finds the first differing byte. If one outcome is the beginning of the other, this ends at the
  // shorter length.
  size_t at = 0;
  while (at < direct.size() && at < general.size() && direct[at] == general[at]) ++at;
  // Not fatal, so the generator goes on to later frames. The outcomes may be long binary blobs,
  // hence the cut at 160 bytes.
  ADD_FAILURE() << "the ways disagree at byte " << at << " (" << direct.size() << " and " << general.size()
                << " bytes); direct: " << direct.substr(0, 160) << "; general: " << general.substr(0, 160);
}

TEST(LongToWide, DirectBuildingMatchesTheGeneralOne) {
  // The fixed cases above, and the frames that fail.
  for (FieldType type : {FieldType::kInt64, FieldType::kNullableInt64}) expectSameWide(threeRows(type));
  Frame unsorted = threeRows(FieldType::kInt64);
  unsorted.Fields[0] = NewField("time", std::nullopt, {T(2), T(2), T(1)});
  expectSameWide(unsorted);
  Frame null_time = threeRows(FieldType::kInt64);
  null_time.Fields[0] = NewField("time", std::nullopt, std::vector<std::optional<Time>>{T(1), std::nullopt, T(2)});
  expectSameWide(null_time);
  Frame dup = threeRows(FieldType::kInt64);
  dup.Fields.push_back(NewField("host", std::nullopt, {"x", "y", "z"}));
  expectSameWide(dup);

  // Generated long frames: one, two or three factors (text with nulls and
  // empty texts, booleans with nulls), value fields of several types, series
  // that come and go, change their order, or repeat within one time.
  uint64_t state = 7;
  // A xorshift generator: the fixed start value makes a failing round repeatable. The state must
  // not start at 0, since the shifts and xors would then yield 0 for ever. Adding or removing a
  // call changes the frames generated after it.
  auto below = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<Field>> fields;
    // Rounds divisible by 3 get the nullable time type. The factor count below uses the same
    // remainder, so those rounds have one factor.
    auto time = NewFieldFromFieldType(round % 3 ? FieldType::kTime : FieldType::kNullableTime, 0);
    time->Name = "time";
    fields.push_back(time);
    const size_t factor_count = 1 + round % 3;
    std::vector<std::shared_ptr<Field>> factors;
    for (size_t k = 0; k < factor_count; ++k) {
      // In round 3, for example, the single factor is boolean. Its rows then form at most two
      // series, because null reads as false, and many of them repeat within one time.
      const bool boolean = (round + k) % 4 == 3;
      auto f = NewFieldFromFieldType(boolean ? FieldType::kNullableBool : FieldType::kNullableString, 0);
      f->Name = "f" + std::to_string(k);
      factors.push_back(f);
      fields.push_back(f);
    }
    std::vector<std::shared_ptr<Field>> values;
    for (FieldType type : {FieldType::kNullableFloat64, FieldType::kInt64, FieldType::kNullableString,
                           FieldType::kNullableTime}) {
      // The first type is kept unconditionally, as the list is still empty, so a frame has at
      // least one value field. Without one it would not be long.
      if (values.size() > 0 && below(2)) continue;
      auto v = NewFieldFromFieldType(type, 0);
      // Numbering by the remainder gives v0, v1, v0, v1 when the four types are all chosen.
      v->Name = "v" + std::to_string(values.size() % 2);  // same names sort by labels
      values.push_back(v);
      fields.push_back(v);
    }
    const uint64_t series_count = 1 + below(12);
    const int times = 1 + static_cast<int>(below(30));
    for (int t = 0; t < times; ++t) {
      // In about one time of five the series ids are drawn at random, so they appear out of order,
      // more than once or not at all.
      const bool shuffle = below(5) == 0;
      for (uint64_t s = 0; s < series_count; ++s) {
        if (below(7) == 0) continue;  // this series has no row at this time
        const uint64_t id = shuffle ? below(series_count) : s;
        // The values are drawn anew for the second copy, so both ways of building must settle a
        // repeated series in the same manner.
        const int copies = below(15) == 0 ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          // The outer loop counts up, which keeps the time field in the ascending order the
          // conversion demands.
          time->Append(T(t));
          for (size_t k = 0; k < factors.size(); ++k) {
            // Different ids can share factor values. With one text factor, id 0 gives an empty
            // text and id 5, where 5 % 3 = 2 and 5 % 5 = 0, gives null, and both read as "".
            const uint64_t part = (id >> k) % 3;
            if (NonNullableType(factors[k]->Type()) == FieldType::kBool) {
              if (part == 2) factors[k]->AppendNull(); else factors[k]->Append(part == 1);
            } else if (part == 2 && id % 5 == 0) {
              factors[k]->AppendNull();
            } else {
              factors[k]->Append(part == 0 && id % 7 == 0 ? std::string() : "s" + std::to_string(id + k));
            }
          }
          for (const auto& v : values) {
            switch (v->Type()) {
              case FieldType::kNullableFloat64:
                // Multiples of an eighth are exact in binary.
                if (below(9) == 0) v->AppendNull(); else v->Append(static_cast<double>(below(1000)) / 8);
                break;
              case FieldType::kInt64: v->Append(static_cast<int64_t>(below(1000)) - 500); break;
              case FieldType::kNullableString:
                if (below(9) == 0) v->AppendNull(); else v->Append("x" + std::to_string(below(100)));
                break;
              default: v->Append(T(static_cast<int64_t>(below(100000)))); break;
            }
          }
        }
      }
    }
    // Every row may have been skipped, for instance with one series at one time. There would then
    // be no cell to set to null below.
    if (time->Len() == 0) continue;
    // Holds for rounds 3, 18 and 33. The null sits half way, so rows with valid times come before
    // it.
    if (round % 5 == 3 && IsNullable(time->Type())) time->SetNull(time->Len() / 2);
    Frame f("long", fields);
    f.SetMeta(FrameMeta{.ExecutedQueryString = "q"});
    // First without a limit, then with one from 1 to 200; the added 1 keeps out 0, which would
    // switch the limit off.
    expectSameWide(f);
    // A limit that some of these frames pass and others exceed part way.
    expectSameWide(f, static_cast<int64_t>(below(200)) + 1);
  }
}

TEST(SortWideFrameFields, OrdersByNameThenLabels) {
  auto field = [](std::string name, std::optional<Labels> labels) {
    return NewField(std::move(name), std::move(labels), {1.0});
  };
  // Braces are printed only for a field that has labels, so an unlabelled b can be told from the
  // labelled ones.
  auto names = [](const Frame& f) {
    std::vector<std::string> out;
    for (const auto& fp : f.Fields) out.push_back(fp->Name + (fp->Labels ? "{" + fp->Labels->String() + "}" : ""));
    return out;
  };
  const Frame base("", {field("b", Labels{{"x", "2"}, {"y", "1"}}), field("b", Labels{{"x", "1"}, {"y", "2"}}),
                        NewField("time", std::nullopt, {T(1)}), field("b", std::nullopt), field("a", Labels{{"x", "9"}})});
  // A copy is sorted, so the second sort starts again from the order in base.
  Frame by_text = base;
  ASSERT_TRUE(SortWideFrameFields(by_text));
  // The time field moves to the front although it stood third and its name sorts last. Among the
  // fields named b, the one without labels leads, and the others follow by label text, x=1 before
  // x=2.
  EXPECT_EQ(names(by_text), (std::vector<std::string>{"time", "a{x=9}", "b", "b{x=1, y=2}", "b{x=2, y=1}"}));

  Frame by_keys = base;
  // Given a key, the value of y decides in place of the whole label text: y=1 now precedes y=2,
  // which reverses the two labelled b fields.
  ASSERT_TRUE(SortWideFrameFields(by_keys, {"y"}));
  EXPECT_EQ(names(by_keys), (std::vector<std::string>{"time", "a{x=9}", "b", "b{x=2, y=1}", "b{x=1, y=2}"}));

  // Has a text factor, so its schema is long and the sort reports an error.
  Frame long_frame = threeRows(FieldType::kInt64);
  EXPECT_EQ(SortWideFrameFields(long_frame).error().Message(),
            "field sorting for a wide time series frame called on a series that is not a wide frame");
}

}  // namespace
}  // namespace kv::sdk::data
