/*
 * Turns a frame into a JSON object with a "schema" part, a "data" part or both. Data goes out
 * column by column: each field becomes one array, and its type chooses the value writer. What
 * plain JSON numbers cannot carry here, NaN, infinities and sub-millisecond time, is gathered in
 * side lists while the values are written and follows them as "entities" and "nanos". Field
 * pointers, and row counts when data is wanted, are checked before output starts, and the helpers
 * rely on that.
 */
#include "sdk/data/frame_json.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace kv::sdk::data {
namespace {

template <typename Int>
void writeInt(base::JsonWriter& w, Int v) {
  // The longest 64-bit integers take 20 characters, sign included. to_chars adds no terminating
  // zero, so the length comes from the returned pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// A finite float as JSON: the shortest text that reads back to the same value
// of its own width, plain between 1e-6 and 1e21, else with an exponent whose
// leading zero is dropped ("1e-7", "1e+21").
template <typename F>
void writeFloat(base::JsonWriter& w, F v) {
  char buf[64];
  const F a = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 and would otherwise come out as "0e+00". The
  // upper bound also keeps fixed notation to 21 integer digits, well within the buffer.
  const bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars pads exponents to two digits: "1e-07" has '0' after the sign and becomes "1e-7".
  // "1e-10" has no zero there, and in "1e+100" the character before the last two digits is not a
  // sign, so both stay.
  if (exp && n >= 4 && buf[n - 2] == '0' && (buf[n - 3] == '-' || buf[n - 3] == '+')) {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  w.Raw(std::string_view(buf, n));
}

// Row numbers, ascending, of one field's non-finite values. Those rows hold null in the value
// array, so these lists are what tells them from real nulls.
struct Entities {
  std::vector<size_t> nan, inf, neg_inf;
  bool any() const { return !nan.empty() || !inf.empty() || !neg_inf.empty(); }
};

void writeRows(base::JsonWriter& w, const std::vector<size_t>& rows) {
  w.BeginArray();
  for (size_t r : rows) writeInt(w, r);
  w.EndArray();
}

template <typename F>
void writeFloats(base::JsonWriter& w, const Field& f, size_t rows, Entities* ent) {
  for (size_t i = 0; i < rows; ++i) {
    if (f.NilAt(i)) {
      w.Null();
      continue;
    }
    const F v = f.Get<F>(i);
    if (std::isnan(v)) {
      ent->nan.push_back(i);
      w.Null();
    } else if (std::isinf(v)) {
      (v > 0 ? ent->inf : ent->neg_inf).push_back(i);
      w.Null();
    } else {
      writeFloat(w, v);
    }
  }
}

template <typename Int>
void writeInts(base::JsonWriter& w, const Field& f, size_t rows) {
  // Asked once per column, so a plain column skips the null test on each row.
  const bool nullable = f.Nullable();
  for (size_t i = 0; i < rows; ++i) {
    if (nullable && f.NilAt(i)) w.Null();
    else writeInt(w, f.Get<Int>(i));
  }
}

// Writes one field's values; fills `ent` with NaN/infinity rows and `nanos`
// (sized to the rows on first use) with sub-millisecond remainders.
Status writeValues(base::JsonWriter& w, const Field& f, size_t rows, Entities* ent,
                   std::optional<std::vector<int64_t>>* nanos) {
  w.BeginArray();
  switch (NonNullableType(f.Type())) {
    case FieldType::kInt8: writeInts<int8_t>(w, f, rows); break;
    case FieldType::kInt16: writeInts<int16_t>(w, f, rows); break;
    case FieldType::kInt32: writeInts<int32_t>(w, f, rows); break;
    case FieldType::kInt64: writeInts<int64_t>(w, f, rows); break;
    case FieldType::kUint8: writeInts<uint8_t>(w, f, rows); break;
    case FieldType::kUint16: writeInts<uint16_t>(w, f, rows); break;
    case FieldType::kUint32: writeInts<uint32_t>(w, f, rows); break;
    case FieldType::kUint64: writeInts<uint64_t>(w, f, rows); break;
    case FieldType::kFloat32: writeFloats<float>(w, f, rows, ent); break;
    case FieldType::kFloat64: writeFloats<double>(w, f, rows, ent); break;
    case FieldType::kEnum:
      for (size_t i = 0; i < rows; ++i) {
        // An enum cell goes out as its numeric index, not as its text.
        if (f.NilAt(i)) w.Null();
        else writeInt(w, static_cast<uint16_t>(f.Get<EnumItemIndex>(i)));
      }
      break;
    case FieldType::kString:
      for (size_t i = 0; i < rows; ++i) {
        if (f.NilAt(i)) w.Null();
        else w.String(f.Get<std::string>(i));
      }
      break;
    case FieldType::kBool:
      for (size_t i = 0; i < rows; ++i) {
        if (f.NilAt(i)) w.Null();
        else w.Bool(f.Get<bool>(i));
      }
      break;
    case FieldType::kTime:
      for (size_t i = 0; i < rows; ++i) {
        if (f.NilAt(i)) {
          w.Null();
          continue;
        }
        const int64_t ns = f.Get<Time>(i).time_since_epoch().count();
        // Milliseconds toward the earlier instant; the rest goes to "nanos".
        // The rest comes from the remainder, never from ms * 10^6: below
        // -9223372036854 ms that product leaves the 64-bit range (the
        // earliest instant the clock holds is such a time).
        int64_t ms = ns / 1'000'000;
        int64_t rest = ns % 1'000'000;
        // Division truncates toward zero, so times before the epoch need a step down: -1 ns gives
        // ms 0 and rest -1, corrected to ms -1 and rest 999999. The rest is then within 0 to
        // 999999.
        if (rest < 0) {
          --ms;
          rest += 1'000'000;
        }
        writeInt(w, ms);
        if (rest != 0) {
          // Rows without a remainder, null rows included, keep the 0 filled in here; a column of
          // whole milliseconds never allocates the list.
          if (!*nanos) nanos->emplace(rows, 0);
          (**nanos)[i] = rest;
        }
      }
      break;
    case FieldType::kJSON:
      for (size_t i = 0; i < rows; ++i) {
        const std::string_view doc = f.Get<RawJSON>(i);
        if (f.NilAt(i) || doc.empty()) {
          w.Null();  // an empty document is the zero value: no JSON
        } else if (!nlohmann::json::accept(doc)) {
          // The arrays and objects opened so far stay open on this path, so the writer's text is
          // unusable after the error.
          return Fail("invalid JSON document in field " + base::Quote(f.Name) + " at row " + std::to_string(i));
        } else {
          // The document is embedded as it stands, so the check above is what keeps the whole
          // output valid JSON.
          w.Raw(doc);
        }
      }
      break;
    default: break;
  }
  w.EndArray();
  return {};
}

void writeSchema(base::JsonWriter& w, const Frame& frame) {
  w.BeginObject();
  if (!frame.Name.empty()) w.Key("name").String(frame.Name);
  if (!frame.RefID.empty()) w.Key("refId").String(frame.RefID);
  if (frame.Meta) {
    w.Key("meta");
    WriteJSON(w, *frame.Meta);
  }
  w.Key("fields").BeginArray();
  for (const auto& fp : frame.Fields) {
    // Dereferenced unchecked: WriteJSON has already refused null fields.
    const Field& f = *fp;
    w.BeginObject();
    if (!f.Name.empty()) w.Key("name").String(f.Name);
    if (auto cls = TypeClassString(f.Type()); !cls.empty()) w.Key("type").String(cls);
    w.Key("typeInfo").BeginObject();
    // Nullability is split from the type name: a "*float64" column gives "float64" here plus
    // "nullable": true.
    w.Key("frame").String(ItemTypeString(NonNullableType(f.Type())));
    if (f.Nullable()) w.Key("nullable").Bool(true);
    w.EndObject();
    if (f.Labels) {
      w.Key("labels");
      WriteJSON(w, *f.Labels);
    }
    if (f.Config) {
      w.Key("config");
      WriteJSON(w, *f.Config);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Status writeData(base::JsonWriter& w, const Frame& frame, size_t rows) {
  const size_t n = frame.Fields.size();
  // One slot per field, in field order, filled as the values are written and read only afterwards,
  // which is why "values" comes first.
  std::vector<Entities> entities(n);
  std::vector<std::optional<std::vector<int64_t>>> nanos(n);
  w.BeginObject();
  w.Key("values").BeginArray();
  for (size_t i = 0; i < n; ++i) {
    if (auto s = writeValues(w, *frame.Fields[i], rows, &entities[i], &nanos[i]); !s) return s;
  }
  w.EndArray();
  bool any_entities = false, any_nanos = false;
  for (size_t i = 0; i < n; ++i) {
    any_entities = any_entities || entities[i].any();
    any_nanos = any_nanos || nanos[i].has_value();
  }
  if (any_entities) {
    w.Key("entities").BeginArray();
    for (const auto& e : entities) {
      if (!e.any()) {
        // The null holds the field's place, so entry i still belongs to field i: with NaN at row 2
        // of the second of two fields, the list is [null,{"NaN":[2]}].
        w.Null();
        continue;
      }
      w.BeginObject();
      if (!e.nan.empty()) writeRows(w.Key("NaN"), e.nan);
      if (!e.inf.empty()) writeRows(w.Key("Inf"), e.inf);
      if (!e.neg_inf.empty()) writeRows(w.Key("NegInf"), e.neg_inf);
      w.EndObject();
    }
    w.EndArray();
  }
  if (any_nanos) {
    w.Key("nanos").BeginArray();
    for (const auto& ns : nanos) {
      if (!ns) {
        w.Null();
        continue;
      }
      w.BeginArray();
      // Unlike the entity lists, this has one number per row, zeros included, so it lines up with
      // the field's values.
      for (int64_t v : *ns) writeInt(w, v);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();
  return {};
}

}  // namespace

Status WriteJSON(base::JsonWriter& w, const Frame& frame, FrameInclude include) {
  const bool schema = include != FrameInclude::kDataOnly;
  const bool data = include != FrameInclude::kSchemaOnly;
  size_t rows = 0;
  if (data) {
    auto r = frame.RowLen();
    if (!r) return Fail(r.error());
    rows = *r;
  } else {
    // A schema alone does not depend on row counts, so fields of unequal length pass here; only
    // their presence is required.
    for (size_t i = 0; i < frame.Fields.size(); ++i) {
      if (!frame.Fields[i] || !frame.Fields[i]->HasVector()) {
        return Fail("frame's field at index " + std::to_string(i) + " is nil");
      }
    }
  }
  w.BeginObject();
  if (schema) writeSchema(w.Key("schema"), frame);
  if (data) {
    if (auto s = writeData(w.Key("data"), frame, rows); !s) return s;
  }
  w.EndObject();
  return {};
}

// On failure the local writer is dropped with its partial text, so the caller gets either a
// complete document or the error.
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  base::JsonWriter w;
  if (auto s = WriteJSON(w, frame, include); !s) return Fail(s.error());
  return w.Take();
}

Result<std::string> MarshalJSON(const Frame& frame) { return FrameToJSON(frame, FrameInclude::kAll); }

}  // namespace kv::sdk::data
