/*
 * Classifies a frame as long, wide or neither and pivots a long frame into a wide one in a single
 * pass over its rows. The schema picks the time, factor and value columns; each new time opens a
 * wide row, and each new combination of factor values adds one wide field per value column. Gaps
 * are filled as rows and fields are created, and real values then overwrite them, so the input
 * must already be in ascending time order. The finished fields are sorted by name and labels
 * before the frame is marked as wide.
 */
#include "sdk/data/long_to_wide.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/json_writer.h"

namespace kv::sdk::data {

std::string_view TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::kLong: return "long";
    case TimeSeriesType::kWide: return "wide";
    default: return "not";
  }
}

// Takes the first time field as the time index and sorts the others into factors (text, boolean)
// and values. Later time fields therefore count as values, and null field pointers are skipped.
data::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  data::TimeSeriesSchema s;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i] && IsTime(Fields[i]->Type())) {
      s.TimeIndex = static_cast<int>(i);
      s.TimeIsNullable = Fields[i]->Nullable();
      break;
    }
  }
  if (s.TimeIndex < 0) return s;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (static_cast<int>(i) == s.TimeIndex || !Fields[i]) continue;
    // A field without a vector counts as a value field: the conversion then
    // fails on it with the row-length error instead of throwing here.
    const bool factor = Fields[i]->HasVector() && (NonNullableType(Fields[i]->Type()) == FieldType::kString ||
                                                   NonNullableType(Fields[i]->Type()) == FieldType::kBool);
    if (factor) {
      s.FactorIndices.push_back(static_cast<int>(i));
    } else {
      s.ValueIndices.push_back(static_cast<int>(i));
    }
  }
  // Without a value field the type stays kNot, although the time and factor indices are already
  // filled in.
  if (s.ValueIndices.empty()) return s;
  // Time and float give wide; time, string and float give long.
  s.Type = s.FactorIndices.empty() ? TimeSeriesType::kWide : TimeSeriesType::kLong;
  return s;
}

const ErrorKind kWideCellLimitKind{"wide cell limit"};

// Built once on first use; the conversion wraps it as a cause so that it can add the actual counts
// to the message.
const Error& ErrWideCellLimit() {
  static const Error e =
      Error::New("unable to convert the data to wide series because the result is too large, add filters or "
                 "aggregation to the query to reduce the number of timestamps or series")
          .WithKind(kWideCellLimitKind);
  return e;
}

namespace {

// Writes the fill value converted to the field's element type; integers are
// truncated toward zero and clamped to the type's range (NaN gives 0).
template <typename Int>
Int clampToInt(double v) {
  // NaN has to be handled first: it fails both range comparisons below, and casting it to an
  // integer is undefined.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // The maximum of a 64-bit type rounds up to 2^63 or 2^64 as a double, so >= is needed to keep
  // that value away from the cast. For int8_t, 300.7 gives 127.
  if (t >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(t);
}

Status setFillValue(Field& f, size_t row, double v) {
  switch (NonNullableType(f.Type())) {
    case FieldType::kInt8: f.Set(row, clampToInt<int8_t>(v)); break;
    case FieldType::kInt16: f.Set(row, clampToInt<int16_t>(v)); break;
    case FieldType::kInt32: f.Set(row, clampToInt<int32_t>(v)); break;
    case FieldType::kInt64: f.Set(row, clampToInt<int64_t>(v)); break;
    case FieldType::kUint8: f.Set(row, clampToInt<uint8_t>(v)); break;
    case FieldType::kUint16: f.Set(row, clampToInt<uint16_t>(v)); break;
    case FieldType::kUint32: f.Set(row, clampToInt<uint32_t>(v)); break;
    case FieldType::kUint64: f.Set(row, clampToInt<uint64_t>(v)); break;
    case FieldType::kFloat32: f.Set(row, static_cast<float>(v)); break;
    case FieldType::kFloat64: f.Set(row, v); break;
    // Types without a case, such as a second time column, fail here, which fails the whole
    // conversion once a gap needs a fixed value.
    default: return Fail("no numeric value");
  }
  return {};
}

// Mode kPrevious copies the row above, so rows must be filled in ascending order. Row 0 has
// nothing above it and becomes null, which needs a nullable field.
Status setMissing(const FillMissing& fill, Field& f, size_t row) {
  switch (fill.Mode) {
    case FillMode::kPrevious:
      if (row == 0) f.SetNull(row);
      else f.SetFrom(row, f, row - 1);
      return {};
    case FillMode::kNull: f.SetNull(row); return {};
    default: return setFillValue(f, row, fill.Value);
  }
}

// A null boolean reads as "false" and a null text as "", so null factors fall into the same series
// as those values.
std::string factorValue(const Field& f, size_t row) {
  if (NonNullableType(f.Type()) == FieldType::kBool) {
    return !f.NilAt(row) && f.Get<bool>(row) ? "true" : "false";
  }
  return f.NilAt(row) ? std::string() : std::string(f.Get<std::string>(row));
}

Error nullTimeError() {
  return Error::New(
      "unable to process the data to wide series because input has null time values, make sure all time values are "
      "not null");
}

}  // namespace

// Rows (t1,a,1), (t1,b,2), (t2,a,3) become times [t1,t2], field a [1,3] and field b [2,gap].
// Failures return before the shared meta record is touched.
Result<std::shared_ptr<Frame>> LongToWideWithLimit(const Frame& long_frame, const std::optional<FillMissing>& fill,
                                                   int64_t limit) {
  const auto schema = long_frame.TimeSeriesSchema();
  if (schema.Type != TimeSeriesType::kLong) {
    return Fail("can not convert to wide series, expected long format series input but got " +
                std::string(TimeSeriesTypeString(schema.Type)) + " series");
  }
  auto row_len = long_frame.RowLen();
  if (!row_len) return Fail(row_len.error());
  const size_t rows = *row_len;
  if (rows == 0) return Fail("can not convert to wide series, input fields have no rows");

  const Field& time_field = *long_frame.Fields[static_cast<size_t>(schema.TimeIndex)];
  // The first time seeds both `last` and the first wide row, so it is checked ahead of the loop.
  if (time_field.NilAt(0)) return Fail(nullTimeError());
  Time last = time_field.Get<Time>(0);

  auto wide = std::make_shared<Frame>(long_frame.Name);
  wide->Meta = long_frame.Meta;
  {
    // The wide time column is non-nullable even when the input's is nullable, which is why null
    // times are refused.
    auto tf = std::make_shared<Field>(time_field.Name, std::nullopt, Vector(FieldType::kTime));
    tf->Append(last);
    wide->Fields.push_back(std::move(tf));
  }
  size_t current = 0;
  // These two modes may have to store nulls, so the wide fields get the nullable form of their
  // type. A fixed value or no fill keeps the input type.
  const bool nullable_fill = fill && (fill->Mode == FillMode::kPrevious || fill->Mode == FillMode::kNull);

  std::vector<const Field*> factors;
  for (int i : schema.FactorIndices) factors.push_back(long_frame.Fields[static_cast<size_t>(i)].get());
  std::vector<const Field*> values;
  for (int i : schema.ValueIndices) values.push_back(long_frame.Fields[static_cast<size_t>(i)].get());
  // Factor indices as text, in the text order the series key uses.
  std::vector<std::pair<std::string, size_t>> key_order;
  for (size_t k = 0; k < factors.size(); ++k) {
    key_order.emplace_back(std::to_string(schema.FactorIndices[k]), k);
  }
  // Sorting is by text, so index 10 comes before index 2. The order only has to be the same for
  // every row.
  std::sort(key_order.begin(), key_order.end());

  // Per series key: the index of the first of its wide fields (one per
  // value field, added together, so value field k sits at first + k).
  std::unordered_map<std::string, size_t> series;
  std::vector<std::string> factor_text(factors.size());

  for (size_t r = 0; r < rows; ++r) {
    if (time_field.NilAt(r)) return Fail(nullTimeError());
    const Time t = time_field.Get<Time>(r);
    // Rows with an equal time share one wide row; only a later time opens another.
    if (t > last) {
      ++current;
      last = t;
      wide->Fields[0]->Append(t);
      // Starts at 1 because field 0 is the time column, appended just above. Each field must be
      // extended before setMissing can write row `current`.
      for (size_t j = 1; j < wide->Fields.size(); ++j) {
        Field& wf = *wide->Fields[j];
        wf.Extend(1);
        if (fill) {
          if (auto s = setMissing(*fill, wf, current); !s) return Fail(s.error());
        }
      }
    } else if (t < last) {
      return Fail(
          "unable to process the data because it is not sorted in ascending order by time, please updated your query "
          "to sort the data by time if possible");
    }

    for (size_t k = 0; k < factors.size(); ++k) factor_text[k] = factorValue(*factors[k], r);
    // The key is a JSON array of index and value pairs, such as [["1","a"],["2","b"]]. Quoting
    // keeps values that contain commas or quotes from running together into another series' key.
    base::JsonWriter key_writer;
    key_writer.BeginArray();
    for (const auto& [index_text, k] : key_order) {
      key_writer.BeginArray().String(index_text).String(factor_text[k]).EndArray();
    }
    key_writer.EndArray();
    std::string key = key_writer.Take();

    auto it = series.find(key);
    if (it == series.end()) {
      Labels labels;
      for (size_t k = 0; k < factors.size(); ++k) {
        // Labels are keyed by field name, so two factor columns with one name could not both be
        // kept.
        if (labels.contains(factors[k]->Name)) {
          return Fail("duplicate key '" + factors[k]->Name + "' in lables: " + labels.String());
        }
        labels.emplace(factors[k]->Name, factor_text[k]);
      }
      const size_t first = wide->Fields.size();
      for (const Field* vf : values) {
        const FieldType type = nullable_fill ? NullableType(vf->Type()) : vf->Type();
        // A series first seen at a later time needs the earlier rows as well. They are filled up
        // to but not including `current`, which the copy below always writes.
        auto nf = std::make_shared<Field>(vf->Name, labels, Vector(type, current + 1));
        if (fill) {
          for (size_t i = 0; i < current; ++i) {
            if (auto s = setMissing(*fill, *nf, i); !s) return Fail(s.error());
          }
        }
        wide->Fields.push_back(std::move(nf));
      }
      it = series.emplace(std::move(key), first).first;
    }
    // When a time and series occur twice, the later input row overwrites the earlier one.
    for (size_t k = 0; k < values.size(); ++k) {
      wide->Fields[it->second + k]->SetFrom(current, *values[k], r);
    }

    if (limit > 0) {
      const auto wide_rows = static_cast<int64_t>(current + 1);
      const auto wide_fields = static_cast<int64_t>(wide->Fields.size());
      // Division avoids overflowing rows * fields. With a limit of 100 and 30 rows, 100 / 30 is 3,
      // so 3 fields pass (90 cells) and 4 fail (120). The time column counts as a field, and
      // checking after each input row stops an oversized result early.
      if (limit / wide_rows < wide_fields) {
        return Fail(Error::WithCause(ErrWideCellLimit().Message() + ": " + std::to_string(wide_rows) +
                                         " rows and " + std::to_string(wide_fields) + " fields exceed the limit of " +
                                         std::to_string(limit) + " cells",
                                     ErrWideCellLimit())
                        .WithKind(kWideCellLimitKind));
      }
    }
  }

  std::vector<std::string> keys;
  for (const Field* f : factors) keys.push_back(f->Name);
  if (auto s = SortWideFrameFields(*wide, keys); !s) return Fail(s.error());
  if (!wide->Meta) wide->Meta = std::make_shared<FrameMeta>();
  wide->Meta->Type = std::string(kFrameTypeTimeSeriesWide);
  wide->Meta->TypeVersion = {0, 1};
  return wide;
}

// Fails on a frame with factor columns, since only the wide shape is accepted.
Status SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  const auto schema = frame.TimeSeriesSchema();
  if (schema.Type != TimeSeriesType::kWide) {
    return Fail("field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  auto time_field = frame.Fields[static_cast<size_t>(schema.TimeIndex)];
  std::vector<std::shared_ptr<Field>> others;
  others.reserve(frame.Fields.size() - 1);
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (static_cast<int>(i) != schema.TimeIndex) others.push_back(frame.Fields[i]);
  }
  auto has_labels = [](const Field& f) { return f.Labels && !f.Labels->empty(); };
  // A label that is absent compares as empty text and so sorts before any non-empty value.
  auto label = [](const Field& f, const std::string& key) -> std::string_view {
    auto it = f.Labels->find(key);
    return it == f.Labels->end() ? std::string_view() : std::string_view(it->second);
  };
  std::stable_sort(others.begin(), others.end(), [&](const auto& a, const auto& b) {
    if (a->Name != b->Name) return a->Name < b->Name;
    const bool al = has_labels(*a), bl = has_labels(*b);
    // Unlabelled fields go before labelled ones of the same name; two unlabelled fields compare
    // equal and keep their order.
    if (!al || !bl) return !al && bl;
    if (keys.empty()) return a->Labels->String() < b->Labels->String();
    for (const auto& k : keys) {
      const auto va = label(*a, k), vb = label(*b, k);
      if (va != vb) return va < vb;
    }
    return false;
  });
  frame.Fields.clear();
  frame.Fields.push_back(std::move(time_field));
  for (auto& f : others) frame.Fields.push_back(std::move(f));
  return {};
}

}  // namespace kv::sdk::data
