#include "sdk/data/long_to_wide.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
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

Error notSortedError() {
  return Error::New(
      "unable to process the data because it is not sorted in ascending order by time, please updated your query "
      "to sort the data by time if possible");
}

// The cell limit, checked after every long row.
Status checkCellLimit(int64_t limit, size_t current, size_t fields) {
  if (limit <= 0) return {};
  const auto wide_rows = static_cast<int64_t>(current + 1);
  const auto wide_fields = static_cast<int64_t>(fields);
  if (limit / wide_rows >= wide_fields) return {};
  return Fail(Error::WithCause(ErrWideCellLimit().Message() + ": " + std::to_string(wide_rows) + " rows and " +
                                   std::to_string(wide_fields) + " fields exceed the limit of " +
                                   std::to_string(limit) + " cells",
                               ErrWideCellLimit())
                  .WithKind(kWideCellLimitKind));
}

// The labels of a new series: the factor names with their values at the row.
Result<Labels> seriesLabels(const std::vector<const Field*>& factors, const std::vector<std::string>& texts) {
  Labels labels;
  for (size_t k = 0; k < factors.size(); ++k) {
    if (labels.contains(factors[k]->Name)) {
      return Fail("duplicate key '" + factors[k]->Name + "' in lables: " + labels.String());
    }
    labels.emplace(factors[k]->Name, texts[k]);
  }
  return labels;
}

// What both ways of building share: the long fields by role and the wide
// frame, whose time field holds the first time.
struct Conversion {
  const Field& time_field;
  const std::vector<const Field*>& factors;
  const std::vector<const Field*>& values;
  const std::vector<int>& factor_indices;
  size_t rows;
  int64_t limit;
  Frame& wide;
};

// Every wide field gains each new wide row; series are found by the JSON
// text of their key.
Status generalRows(const Conversion& c, const std::optional<FillMissing>& fill) {
  Frame& wide = c.wide;
  const Field& time_field = c.time_field;
  const auto& factors = c.factors;
  const auto& values = c.values;
  Time last = time_field.Get<Time>(0);
  size_t current = 0;
  const bool nullable_fill = fill && (fill->Mode == FillMode::kPrevious || fill->Mode == FillMode::kNull);

  // Factor indices as text, in the text order the series key uses.
  std::vector<std::pair<std::string, size_t>> key_order;
  for (size_t k = 0; k < factors.size(); ++k) {
    key_order.emplace_back(std::to_string(c.factor_indices[k]), k);
  }
  std::sort(key_order.begin(), key_order.end());

  // Per series key: the index of the first of its wide fields (one per
  // value field, added together, so value field k sits at first + k).
  std::unordered_map<std::string, size_t> series;
  std::vector<std::string> factor_text(factors.size());

  for (size_t r = 0; r < c.rows; ++r) {
    if (time_field.NilAt(r)) return Fail(nullTimeError());
    const Time t = time_field.Get<Time>(r);
    if (t > last) {
      ++current;
      last = t;
      wide.Fields[0]->Append(t);
      for (size_t j = 1; j < wide.Fields.size(); ++j) {
        Field& wf = *wide.Fields[j];
        wf.Extend(1);
        if (fill) {
          if (auto s = setMissing(*fill, wf, current); !s) return Fail(s.error());
        }
      }
    } else if (t < last) {
      return Fail(notSortedError());
    }

    for (size_t k = 0; k < factors.size(); ++k) factor_text[k] = factorValue(*factors[k], r);
    base::JsonWriter key_writer;
    key_writer.BeginArray();
    for (const auto& [index_text, k] : key_order) {
      key_writer.BeginArray().String(index_text).String(factor_text[k]).EndArray();
    }
    key_writer.EndArray();
    std::string key = key_writer.Take();

    auto it = series.find(key);
    if (it == series.end()) {
      auto labels = seriesLabels(factors, factor_text);
      if (!labels) return Fail(labels.error());
      const size_t first = wide.Fields.size();
      for (const Field* vf : values) {
        const FieldType type = nullable_fill ? NullableType(vf->Type()) : vf->Type();
        auto nf = std::make_shared<Field>(vf->Name, *labels, Vector(type, current + 1));
        if (fill) {
          for (size_t i = 0; i < current; ++i) {
            if (auto s = setMissing(*fill, *nf, i); !s) return Fail(s.error());
          }
        }
        wide.Fields.push_back(std::move(nf));
      }
      it = series.emplace(std::move(key), first).first;
    }
    for (size_t k = 0; k < values.size(); ++k) {
      wide.Fields[it->second + k]->SetFrom(current, *values[k], r);
    }
    if (auto s = checkCellLimit(c.limit, current, wide.Fields.size()); !s) return s;
  }
  return {};
}

// Without a fill. A series is known by its factor values as they stand in
// the long columns (length-prefixed when there are several), which is the
// same identity as the JSON key. Long rows usually repeat the order of the
// series at every time, so the series after the previous row's series at the
// last time is tried first, before the hash lookup. A wide field grows only
// when its series has a row, and all are made as long as the time field at
// the end: the same cells as growing every field at every new time.
Status directRows(const Conversion& c) {
  Time last = c.time_field.Get<Time>(0);
  size_t current = 0;

  constexpr size_t kNone = static_cast<size_t>(-1);
  std::deque<std::string> stored;          // keys built from several factors
  std::vector<std::string_view> keys;      // per series: its key (a view into a long column or `stored`)
  std::vector<size_t> first_field;         // per series
  std::vector<size_t> next;         // per series: the series of the row after it
  std::unordered_map<std::string_view, size_t> series;
  std::vector<std::string> factor_text(c.factors.size());
  std::string scratch;
  size_t previous = kNone;
  size_t first_series = kNone;

  // The columns read at every row, straight from their buffers (the long
  // frame does not change during the conversion).
  auto bit = [](const uint8_t* bits, size_t r) { return (bits[r >> 3] >> (r & 7)) & 1; };
  const uint8_t* time_values = c.time_field.Values().data();
  const uint8_t* time_validity = c.time_field.Nullable() ? c.time_field.Validity().data() : nullptr;
  struct FactorColumn {
    bool boolean;
    const uint8_t* validity;
    const uint8_t* values;
    const int32_t* offsets;
    size_t dense;
  };
  std::vector<FactorColumn> factor_columns;
  for (const Field* f : c.factors) {
    factor_columns.push_back({NonNullableType(f->Type()) == FieldType::kBool,
                              f->Nullable() ? f->Validity().data() : nullptr, f->Values().data(), f->Offsets(),
                              f->DenseRows()});
  }
  auto keyAt = [&](size_t r) -> std::string_view {
    // The value's text as factorValue gives it: null is "" (or "false").
    auto one = [&](const FactorColumn& f) -> std::string_view {
      const bool present = !f.validity || bit(f.validity, r);
      if (f.boolean) return present && bit(f.values, r) ? "true" : "false";
      if (!present || r >= f.dense) return {};
      return {reinterpret_cast<const char*>(f.values) + f.offsets[r],
              static_cast<size_t>(f.offsets[r + 1] - f.offsets[r])};
    };
    if (factor_columns.size() == 1) return one(factor_columns[0]);
    scratch.clear();
    for (const FactorColumn& f : factor_columns) {
      const std::string_view v = one(f);
      const auto n = static_cast<uint32_t>(v.size());
      scratch.append(reinterpret_cast<const char*>(&n), sizeof n);
      scratch.append(v);
    }
    return scratch;
  };

  // Rows and fields only grow, so the limit is checked again only when
  // either has grown.
  size_t checked_rows = 0, checked_fields = 0;

  for (size_t r = 0; r < c.rows; ++r) {
    if (time_validity && !bit(time_validity, r)) return Fail(nullTimeError());
    Time t;
    std::memcpy(&t, time_values + r * sizeof t, sizeof t);
    if (t > last) {
      ++current;
      last = t;
      c.wide.Fields[0]->Append(t);
    } else if (t < last) {
      return Fail(notSortedError());
    }

    const std::string_view key = keyAt(r);
    size_t s = previous == kNone ? first_series : next[previous];
    if (s == kNone || keys[s] != key) {
      auto it = series.find(key);
      if (it != series.end()) {
        s = it->second;
      } else {
        for (size_t k = 0; k < c.factors.size(); ++k) factor_text[k] = factorValue(*c.factors[k], r);
        auto labels = seriesLabels(c.factors, factor_text);
        if (!labels) return Fail(labels.error());
        s = keys.size();
        first_field.push_back(c.wide.Fields.size());
        next.push_back(kNone);
        for (const Field* vf : c.values) {
          c.wide.Fields.push_back(std::make_shared<Field>(vf->Name, *labels, Vector(vf->Type(), current)));
        }
        // A single factor's text stays in the long column, which does not change.
        keys.push_back(c.factors.size() == 1 ? key : std::string_view(stored.emplace_back(key)));
        series.emplace(keys.back(), s);
        if (first_series == kNone) first_series = s;
      }
      if (previous != kNone) next[previous] = s;
    }
    previous = s;

    for (size_t k = 0; k < c.values.size(); ++k) {
      Field& wf = *c.wide.Fields[first_field[s] + k];
      if (wf.Len() == current + 1) {
        wf.SetFrom(current, *c.values[k], r);  // a later row of the same time and series
      } else {
        wf.Extend(current - wf.Len());
        wf.AppendFrom(*c.values[k], r);
      }
    }
    if (current + 1 != checked_rows || c.wide.Fields.size() != checked_fields) {
      if (auto st = checkCellLimit(c.limit, current, c.wide.Fields.size()); !st) return st;
      checked_rows = current + 1;
      checked_fields = c.wide.Fields.size();
    }
  }
  for (size_t j = 1; j < c.wide.Fields.size(); ++j) c.wide.Fields[j]->Extend(current + 1 - c.wide.Fields[j]->Len());
  return {};
}

}  // namespace

Result<std::shared_ptr<Frame>> LongToWideWithLimit(const Frame& long_frame, const std::optional<FillMissing>& fill,
                                                   int64_t limit, WideBuilding building) {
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
  if (time_field.NilAt(0)) return Fail(nullTimeError());

  auto wide = std::make_shared<Frame>(long_frame.Name);
  wide->Meta = long_frame.Meta;
  {
    auto tf = std::make_shared<Field>(time_field.Name, std::nullopt, Vector(FieldType::kTime));
    tf->Append(time_field.Get<Time>(0));
    wide->Fields.push_back(std::move(tf));
  }

  std::vector<const Field*> factors;
  for (int i : schema.FactorIndices) factors.push_back(long_frame.Fields[static_cast<size_t>(i)].get());
  std::vector<const Field*> values;
  for (int i : schema.ValueIndices) values.push_back(long_frame.Fields[static_cast<size_t>(i)].get());

  const Conversion conversion{time_field, factors, values, schema.FactorIndices, rows, limit, *wide};
  const Status built =
      !fill && building == WideBuilding::kDirect ? directRows(conversion) : generalRows(conversion, fill);
  if (!built) return Fail(built.error());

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
