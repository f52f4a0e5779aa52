/*
 * Tests the columnar data model from the bottom up: type tags, Vector storage, Field, Frame,
 * labels and the converter that fills a frame from raw input. Random Vector edits are compared
 * with a plain std::vector of optionals, and block appends with the same rows appended singly.
 * Misuse such as a wrong element type or a bad row throws std::logic_error, whereas calls such as
 * RowLen and SetFieldNames return a Result with a message, and the tests check both paths.
 */
#include "sdk/data/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "sdk/data/frame_input_converter.h"

namespace kv::sdk::data {
namespace {

Time At(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

TEST(FieldType, PairsStringsAndClasses) {
  struct Row {
    FieldType plain;
    std::string_view item;
    std::string_view cls;
  };
  const Row rows[] = {
      {FieldType::kInt8, "int8", "number"},       {FieldType::kInt16, "int16", "number"},
      {FieldType::kInt32, "int32", "number"},     {FieldType::kInt64, "int64", "number"},
      {FieldType::kUint8, "uint8", "number"},     {FieldType::kUint16, "uint16", "number"},
      {FieldType::kUint32, "uint32", "number"},   {FieldType::kUint64, "uint64", "number"},
      {FieldType::kFloat32, "float32", "number"}, {FieldType::kFloat64, "float64", "number"},
      {FieldType::kString, "string", "string"},   {FieldType::kBool, "bool", "boolean"},
      {FieldType::kTime, "time.Time", "time"},    {FieldType::kJSON, "json.RawMessage", "other"},
      {FieldType::kEnum, "enum", "enum"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.item));
    // The enum places each nullable type directly after its plain one, so adding 1 gives the
    // partner. A value inserted between a pair would break this.
    const FieldType nullable = static_cast<FieldType>(static_cast<int>(r.plain) + 1);
    EXPECT_FALSE(IsNullable(r.plain));
    EXPECT_TRUE(IsNullable(nullable));
    EXPECT_EQ(NullableType(r.plain), nullable);
    EXPECT_EQ(NullableType(nullable), nullable);
    EXPECT_EQ(NonNullableType(nullable), r.plain);
    EXPECT_EQ(ItemTypeString(r.plain), r.item);
    EXPECT_EQ(ItemTypeString(nullable), "*" + std::string(r.item));
    EXPECT_EQ(FieldTypeString(nullable), "[]*" + std::string(r.item));
    EXPECT_EQ(TypeClassString(r.plain), r.cls);
    EXPECT_EQ(TypeClassString(nullable), r.cls);
    // The "*" prefix marks nullability and has to survive parsing: "*int8" must give back the
    // nullable type, not the plain one.
    EXPECT_EQ(ParseFieldType(ItemTypeString(nullable)).value(), nullable);
    EXPECT_EQ(ValueFieldType(ZeroValue(nullable)), r.plain);
  }
  EXPECT_EQ(ItemTypeString(FieldType::kUnknown), "invalid/unsupported type");
  EXPECT_EQ(FieldTypeString(FieldType::kUnknown), "invalid/unsupported");
  EXPECT_EQ(TypeClassString(FieldType::kUnknown), "");
  EXPECT_TRUE(IsNumeric(FieldType::kNullableFloat64));
  EXPECT_FALSE(IsNumeric(FieldType::kString));
  EXPECT_TRUE(IsTime(FieldType::kNullableTime));
  EXPECT_TRUE(IsJSON(FieldType::kJSON));
}

TEST(FieldType, ParsingAcceptsAliasesAndRefusesOthers) {
  EXPECT_EQ(ParseFieldType("int").value(), FieldType::kInt64);
  EXPECT_EQ(ParseFieldType("float").value(), FieldType::kFloat64);
  EXPECT_EQ(ParseFieldType("double").value(), FieldType::kFloat64);
  EXPECT_EQ(ParseFieldType("boolean").value(), FieldType::kBool);
  EXPECT_EQ(ParseFieldType("time").value(), FieldType::kTime);
  EXPECT_EQ(ParseFieldType("json").value(), FieldType::kJSON);
  EXPECT_EQ(ParseFieldType("Float64").error().Message(), "unknown field type: Float64");
  try {
    NullableType(FieldType::kUnknown);
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported vector ptype: invalid/unsupported");
  }
  EXPECT_THROW(NonNullableType(static_cast<FieldType>(31)), std::logic_error);
}

// Random edits of nullable columns, checked against a plain model after every
// step: the storage (offsets, bit-packed values, validity) must stay coherent
// through sets in any order, inserts, deletes, extends and clears.
template <typename E>
void checkAgainstModel(FieldType type, std::function<E(std::mt19937&)> gen) {
  std::mt19937 rng(1234);
  Vector v(type);
  std::vector<std::optional<E>> model;
  auto value = [&]() -> std::optional<E> {
    if (rng() % 4 == 0) return std::nullopt;
    return gen(rng);
  };
  for (int step = 0; step < 3000; ++step) {
    // Operations 0 to 2 append, 3 and 4 set, 5 inserts, 6 deletes, 7 extends, and 8 clears or
    // copies a cell. An empty model has to append, since the row picks below take a remainder by
    // n.
    const unsigned op = rng() % 9;
    const size_t n = model.size();
    if (op <= 2 || n == 0) {
      auto x = value();
      v.Append(x);
      model.push_back(x);
    } else if (op <= 4) {
      const size_t row = rng() % n;
      auto x = value();
      v.Set(row, x);
      model[row] = x;
    } else if (op == 5) {
      const size_t row = rng() % (n + 1);
      auto x = value();
      if (x) v.Insert(row, *x); else v.Insert(row, std::nullopt);
      model.insert(model.begin() + static_cast<ptrdiff_t>(row), x);
    } else if (op == 6) {
      const size_t row = rng() % n;
      v.Delete(row);
      model.erase(model.begin() + static_cast<ptrdiff_t>(row));
    } else if (op == 7) {
      // Extend adds 0 to 4 rows that must be null; resize gives the model empty optionals to
      // match.
      const size_t k = rng() % 5;
      v.Extend(k);
      model.resize(n + k);
    } else if (rng() % 50 == 0) {
      // Reached in roughly 1 of 450 steps (1/9 times 1/50), so the column grows long between
      // clears and is then refilled from zero rows.
      v.Clear();
      model.clear();
    } else {
      // Source and destination are the same vector and from may equal to, so this exercises a copy
      // within one storage, including a cell onto itself.
      const size_t from = rng() % n, to = rng() % n;
      v.SetFrom(to, v, from);
      model[to] = model[from];
    }
    ASSERT_EQ(v.Len(), model.size()) << "step " << step;
    // Rows the step did not touch are read back too, since an edit can shift offsets or bits that
    // belong to its neighbours.
    for (size_t r = 0; r < model.size(); ++r) {
      ASSERT_EQ(v.NilAt(r), !model[r].has_value()) << "step " << step << " row " << r;
      if (model[r]) {
        ASSERT_EQ(E(v.template Get<E>(r)), *model[r]) << "step " << step << " row " << r;
      }
    }
    size_t nulls = 0;
    for (const auto& m : model) nulls += m ? 0 : 1;
    ASSERT_EQ(v.NullCount(), nulls);
  }
}

TEST(Vector, EditsKeepTextColumnsCoherent) {
  // Lengths run from 0 to 5, so empty strings appear and must stay distinct from nulls.
  checkAgainstModel<std::string>(FieldType::kNullableString, [](std::mt19937& rng) {
    return std::string(rng() % 6, static_cast<char>('a' + rng() % 26));
  });
}

TEST(Vector, EditsKeepBitPackedColumnsCoherent) {
  checkAgainstModel<bool>(FieldType::kNullableBool, [](std::mt19937& rng) { return rng() % 2 == 1; });
}

TEST(Vector, EditsKeepFixedWidthColumnsCoherent) {
  checkAgainstModel<int64_t>(FieldType::kNullableInt64,
                             [](std::mt19937& rng) { return static_cast<int64_t>(rng()) - (1ll << 31); });
}

TEST(Vector, NullableAndPlainCells) {
  Vector plain(FieldType::kFloat64, 2);
  EXPECT_EQ(plain.At(1), Value(0.0));
  EXPECT_FALSE(plain.NilAt(1));
  plain.Set(0, 2.5);
  EXPECT_EQ(plain.ConcreteAt(0), (std::pair<Value, bool>{2.5, true}));
  EXPECT_THROW(plain.Set(0, Value{}), std::logic_error);  // null into a plain type
  EXPECT_THROW(plain.Append(int64_t{1}), std::logic_error);  // wrong element type
  EXPECT_THROW(plain.At(2), std::logic_error);               // row out of range

  Vector nullable(FieldType::kNullableTime, 1);
  EXPECT_TRUE(nullable.NilAt(0));
  // A null read through ConcreteAt gives the type's zero value plus false, so the flag is what
  // separates it from a stored zero.
  EXPECT_EQ(nullable.ConcreteAt(0), (std::pair<Value, bool>{Time{}, false}));
  EXPECT_EQ(nullable.PointerAt(0), nullptr);
  nullable.SetConcrete(0, At(42));
  EXPECT_EQ(nullable.At(0), Value(At(42)));
  EXPECT_NE(nullable.PointerAt(0), nullptr);

  Vector json(FieldType::kJSON);
  json.Append(RawJSON{"{}"});
  EXPECT_EQ(json.At(0), Value(RawJSON{"{}"}));
  EXPECT_THROW(json.Append(std::string("{}")), std::logic_error);  // text is not a JSON document

  Vector e(FieldType::kNullableEnum);
  e.Append(EnumItemIndex{7});
  EXPECT_EQ(e.Get<EnumItemIndex>(0), EnumItemIndex{7});
}

// Rows appended a block at a time are the rows appended one by one, after
// any number of rows already there (the validity bits cross byte bounds).
TEST(Vector, RowsInOneStepAsOneByOne) {
  std::mt19937 rng(7);
  // 0 and 8 start the block on a byte boundary of the validity bitmap, 3 and 13 start it inside a
  // byte; 130 rows then run across many bytes.
  for (size_t before : {0u, 3u, 8u, 13u}) {
    for (size_t n : {0u, 1u, 7u, 9u, 130u}) {
      std::vector<double> values(n);
      // std::vector<bool> packs its bits and cannot supply a bool pointer, hence the plain array;
      // n + 1 keeps it non-empty for n = 0.
      std::unique_ptr<bool[]> present(new bool[n + 1]);
      for (size_t i = 0; i < n; ++i) {
        // A value is also filled in for rows flagged absent, so AppendRows has to discard it and
        // not copy the input wholesale.
        values[i] = static_cast<double>(rng() % 1000) - 500;
        present[i] = rng() % 3 != 0;
      }
      Vector one(FieldType::kNullableFloat64), block(FieldType::kNullableFloat64);
      for (size_t i = 0; i < before; ++i) {
        for (Vector* v : {&one, &block}) {
          if (i % 2) v->Append(double(i)); else v->AppendNull();
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (present[i]) one.Append(values[i]); else one.AppendNull();
      }
      ColumnAppender<double>(block).AppendRows(values.data(), present.get(), n);
      ASSERT_EQ(block.Len(), one.Len());
      for (size_t i = 0; i < one.Len(); ++i) {
        EXPECT_EQ(block.NilAt(i), one.NilAt(i)) << before << "+" << n << " row " << i;
        EXPECT_EQ(block.At(i), one.At(i)) << before << "+" << n << " row " << i;
      }
      // What the encoders copy: the value bytes (zero under a null) and the bitmap.
      auto bytes = [](const RawBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
      // Cell reads cannot reveal a number left behind under a null, but the raw buffers can; both
      // paths must give identical bytes.
      EXPECT_EQ(bytes(block.Values()), bytes(one.Values()));
      EXPECT_EQ(bytes(block.Validity()), bytes(one.Validity()));
    }
  }
  // Without flags every row is present; a plain column takes no null.
  Vector times(FieldType::kTime);
  const Time stamps[] = {At(1), At(2), At(3)};
  ColumnAppender<Time>(times).AppendRows(stamps, nullptr, 3);
  ASSERT_EQ(times.Len(), 3u);
  EXPECT_EQ(times.Get<Time>(2), At(3));
  const bool one_null[] = {true, false};
  // The refusal covers the whole block: row 0 is flagged present, yet the length stays 3.
  EXPECT_THROW(ColumnAppender<Time>(times).AppendRows(stamps, one_null, 2), std::logic_error);
  EXPECT_EQ(times.Len(), 3u);
}

TEST(Vector, InsertAtTheEndAppendsAndBeyondIsRefused) {
  Vector v(FieldType::kInt32);
  v.Append(1);
  // Index 1 equals the length, so this appends; the insert at 0 then shifts both rows, giving 0,
  // 1, 2.
  v.Insert(1, 2);
  v.Insert(0, 0);
  EXPECT_EQ(v.At(0), Value(0));
  EXPECT_EQ(v.At(2), Value(2));
  try {
    v.Insert(4, 9);
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid index; vector length should be greater or equal to that index");
  }
  EXPECT_EQ(v.Len(), 3u);
  // Grow counts rows beyond the current length: 3 + 100 gives the bound of 103, and Len does not
  // move.
  v.Grow(100);
  EXPECT_GE(v.Cap(), 103u);
  EXPECT_EQ(v.Len(), 3u);
  v.Clear();
  EXPECT_EQ(v.Len(), 0u);
}

TEST(Field, ConstructorsDecideTheType) {
  // The element type of the initializer selects the column type, and std::optional elements select
  // its nullable form.
  auto plain = NewField("v", std::nullopt, {1.0, 2.0});
  EXPECT_EQ(plain->Type(), FieldType::kFloat64);
  auto nullable = NewField("v", Labels{{"a", "b"}}, std::vector<std::optional<int64_t>>{1, std::nullopt});
  EXPECT_EQ(nullable->Type(), FieldType::kNullableInt64);
  EXPECT_TRUE(nullable->NilAt(1));
  auto text = NewField("s", std::nullopt, {"x", "yz"});
  EXPECT_EQ(text->Type(), FieldType::kString);
  EXPECT_EQ(text->Get<std::string>(1), "yz");
  EXPECT_EQ(NewField("b", std::nullopt, std::vector<bool>{true, false})->Type(), FieldType::kBool);

  auto other = NewField("v", std::nullopt, std::vector<std::optional<int64_t>>{std::nullopt, 7});
  // The two source rows land behind the existing two, so row 2 is null and row 3 holds 7. Types
  // must match, which is why the float64 field is refused below.
  nullable->AppendAll(*other);
  EXPECT_EQ(nullable->Len(), 4u);
  EXPECT_TRUE(nullable->NilAt(2));
  EXPECT_EQ(nullable->At(3), Value(int64_t{7}));
  EXPECT_THROW(nullable->AppendAll(*plain), std::logic_error);

  // A default Field has no vector at all; its length reads as 0, and HasVector tells it from an
  // empty column.
  Field none;
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_FALSE(none.HasVector());
}

TEST(Frame, RowLengths) {
  EXPECT_EQ(Frame().Rows(), 0u);
  EXPECT_EQ(Frame().RowLen().value(), 0u);
  Frame f("f", {NewField("a", std::nullopt, {1.0}), NewField("b", std::nullopt, {1.0, 2.0})});
  // Rows returns a number even for uneven fields, so RowLen is the call that detects them.
  EXPECT_EQ(f.Rows(), 1u);
  EXPECT_EQ(f.RowLen().error().Message(), "frame has different field lengths, field 0 is len 1 but field 1 is len 2");
  f.Fields[1] = std::make_shared<Field>();
  EXPECT_EQ(f.RowLen().error().Message(), "frame's field at index 1 is nil");
  f.Fields[1] = nullptr;
  EXPECT_EQ(f.RowLen().error().Message(), "frame's field at index 1 is nil");
}

TEST(Frame, RowOperationsGoFieldByField) {
  auto f = NewFrameOfFieldTypes("f", 2, {FieldType::kTime, FieldType::kNullableString, FieldType::kNullableFloat64});
  // Cell arguments are field first, then row. The two starting rows hold the zero time in the
  // plain column and nulls in the nullable ones.
  EXPECT_EQ(f->At(0, 1), Value(Time{}));
  EXPECT_TRUE(f->NilAt(1, 0));
  EXPECT_FALSE(f->ConcreteAt(2, 1).second);

  EXPECT_EQ(f->SetFieldNames({"only", "two"}).error().Message(),
            "can not set field names, number of names 2 does not match frame field length 3");
  EXPECT_EQ(f->Fields[0]->Name, "");
  ASSERT_TRUE(f->SetFieldNames({"time", "host", "value"}));

  // The frame starts with 2 blank rows. The append puts "c" at row 2, the insert at 0 moves it to
  // row 3, and SetRow overwrites the blank row 1, which leaves 4 rows.
  f->AppendRow(At(3), "c", 3.5);
  f->InsertRow(0, At(0), std::nullopt, 0.5);
  f->SetRow(1, At(1), "a", std::nullopt);
  EXPECT_EQ(f->RowLen().value(), 4u);
  EXPECT_EQ(f->RowCopy(0), (std::vector<Value>{At(0), Value{}, 0.5}));
  EXPECT_EQ(f->RowCopy(1), (std::vector<Value>{At(1), std::string("a"), Value{}}));
  EXPECT_EQ(f->RowCopy(3), (std::vector<Value>{At(3), std::string("c"), 3.5}));
  f->DeleteRow(1);
  EXPECT_EQ(f->Rows(), 3u);
  EXPECT_EQ(f->At(1, 2), Value(std::string("c")));
  EXPECT_THROW(f->AppendRow(At(4), "d"), std::logic_error);  // one value short
  // Extending by 2 gives 5 equal rows, which also shows that the short AppendRow above left no
  // column longer than the others.
  f->Extend(2);
  EXPECT_EQ(f->RowLen().value(), 5u);
  EXPECT_TRUE(f->NilAt(2, 4));
  f->SetRowCapacity(50);
  EXPECT_GE(f->Fields[1]->Capacity(), 50u);
  f->Clear();
  EXPECT_EQ(f->RowLen().value(), 0u);

  // Indices come back in field order, not in the order of the requested types.
  EXPECT_EQ(f->TypeIndices({FieldType::kNullableFloat64, FieldType::kTime}), (std::vector<int>{0, 2}));
  auto [host, idx] = f->FieldByName("host");
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(host, f->Fields[1]);
  EXPECT_EQ(f->FieldByName("Host").second, -1);
}

TEST(Frame, MetaNoticesAndEmptyCopy) {
  auto value = NewField("v", Labels{{"host", "a"}}, {1.0});
  value->SetConfig(FieldConfig{.Unit = "percent"});
  Frame f("name", {value});
  f.SetRefID("A");
  EXPECT_EQ(f.TypeInfo(), (std::pair<FrameType, FrameTypeVersion>{"", {0, 0}}));
  f.AppendNotices(Notice{.Severity = NoticeSeverity::kWarning, .Text = "careful"});
  ASSERT_TRUE(f.Meta);
  f.AppendNotices({Notice{.Text = "one"}, Notice{.Text = "two"}});
  ASSERT_EQ(f.Meta->Notices.size(), 3u);
  EXPECT_EQ(f.Meta->Notices[2].Text, "two");
  f.Meta->Type = std::string(kFrameTypeTimeSeriesWide);
  f.Meta->TypeVersion = {0, 1};
  EXPECT_EQ(f.TypeInfo().second.String(), "0.1");

  // EmptyCopy keeps the name, refId, field types and labels, but drops rows, Meta and field
  // Config.
  auto copy = f.EmptyCopy();
  EXPECT_EQ(copy->Name, "name");
  EXPECT_EQ(copy->RefID, "A");
  EXPECT_FALSE(copy->Meta);
  ASSERT_EQ(copy->Fields.size(), 1u);
  EXPECT_EQ(copy->Fields[0]->Type(), FieldType::kFloat64);
  EXPECT_EQ(copy->Fields[0]->Len(), 0u);
  EXPECT_FALSE(copy->Fields[0]->Config);
  (*copy->Fields[0]->Labels)["host"] = "b";
  // The write to the copy's labels must not reach the source field, so the two may not share one
  // map.
  EXPECT_EQ(value->Labels->at("host"), "a");
}

TEST(FrameType, KindsAndVersions) {
  EXPECT_EQ(FrameTypeKind("timeseries-multi"), "timeseries");
  EXPECT_EQ(FrameTypeKind("numeric-long"), "numeric");
  // The kind is not simply the text before the hyphen: "log-lines" belongs to "logs", and "table"
  // gives an empty string.
  EXPECT_EQ(FrameTypeKind("log-lines"), "logs");
  EXPECT_EQ(FrameTypeKind("table"), "");
  EXPECT_TRUE(IsTimeSeriesFrameType(kFrameTypeTimeSeriesMany));
  EXPECT_FALSE(IsKnownFrameType("directory-listing"));
  // Versions compare by major number first, so 0.9 is below 1.0 in spite of the larger minor.
  EXPECT_LT((FrameTypeVersion{0, 9}), (FrameTypeVersion{1, 0}));
  EXPECT_LT((FrameTypeVersion{1, 0}), (FrameTypeVersion{1, 1}));
  EXPECT_TRUE(FrameTypeVersion{}.IsZero());
  EXPECT_EQ((FrameTypeVersion{1, 0}).String(), "1.0");
}

TEST(Labels, TextFormComparisonAndJSON) {
  Labels l{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(Labels{}.String(), "");
  EXPECT_TRUE(l.Equals(Labels{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(l.Equals(Labels{{"a", "1"}}));
  EXPECT_TRUE(l.Contains(Labels{{"a", "1"}}));
  // Contains asks whether the argument is a subset, so the empty set passes, while a different
  // value for the same key does not.
  EXPECT_TRUE(l.Contains(Labels{}));
  EXPECT_FALSE(l.Contains(Labels{{"a", "2"}}));
  EXPECT_FALSE((Labels{{"a", "1"}}.Contains(l)));
  Labels copy = l.Copy();
  copy["a"] = "x";
  EXPECT_EQ(l["a"], "1");
  EXPECT_EQ(MarshalJSON(Labels{{"z", "1"}, {"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e","z":"1"})");
  EXPECT_EQ(MarshalJSON(Labels{}), "{}");
}

// The two writers must agree on the empty set, on characters that need escapes, on a lone 0xff
// byte that is not valid UTF-8, and on a 70-character value. The leading "x" checks that
// AppendJSON adds to existing text.
TEST(Labels, AppendedJSONIsTheGeneralWritersText) {
  const Labels cases[] = {
      {},
      {{"host", "a<b"}, {"dc", "west"}},
      {{"", ""}, {"k\"ey", "v\\al\n"}, {"ü", "\xff"}, {"z", std::string(70, 'q')}},
  };
  for (const Labels& l : cases) {
    std::string out = "x";
    AppendJSON(out, l);
    EXPECT_EQ(out, "x" + MarshalJSON(l));
  }
}

TEST(FrameInputConverter, ConvertsOrStoresNothing) {
  // One entry per field: the callback turns raw text into a Value or an error, and a null callback
  // stores the text as it is.
  std::vector<FieldConverter<std::string>> convs{
      {FieldType::kNullableInt64,
       [](const std::string& raw) -> Result<Value> {
         // Empty input must be handled first: it contains no non-digit, so it would pass the next
         // check and make std::stoll throw.
         if (raw.empty()) return Value{};
         // std::stoll stops at the first non-digit, so without this check "4x" would be stored as
         // 4.
         if (raw.find_first_not_of("0123456789") != std::string::npos) return Fail("not a number: " + raw);
         return Value(std::stoll(raw));
       }},
      {FieldType::kNullableString, nullptr},
  };
  auto conv = NewFrameInputConverter(convs, 2);
  const auto& frame = conv.Frame();
  ASSERT_EQ(frame->Fields.size(), 2u);
  EXPECT_EQ(frame->RowLen().value(), 2u);
  ASSERT_TRUE(conv.Set(0, 0, "42"));
  EXPECT_EQ(frame->At(0, 0), Value(int64_t{42}));
  auto bad = conv.Set(0, 1, "4x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not a number: 4x");
  // A failed conversion leaves the cell as it was, here null from the initial two rows.
  EXPECT_TRUE(frame->NilAt(0, 1));
  ASSERT_TRUE(conv.Set(1, 1, "raw text"));
  EXPECT_EQ(frame->At(1, 1), Value(std::string("raw text")));
}

}  // namespace
}  // namespace kv::sdk::data
