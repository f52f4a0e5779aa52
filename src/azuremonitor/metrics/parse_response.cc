#include "azuremonitor/metrics/parse_response.h"

#include <simdjson.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "azuremonitor/metrics/point_reader.h"
#include "azuremonitor/utils/json_parsers.h"
#include "base/format.h"
#include "base/json_nesting.h"
#include "base/json_text.h"
#include "base/time_math.h"

namespace kv::azmon::metrics {

namespace data = sdk::data;
namespace od = simdjson::ondemand;
using simdjson::error_code;

namespace {

// Azure's member names are matched without regard to case; they nearly
// always come in the documented spelling, which costs one comparison.
inline bool keyIs(std::string_view key, std::string_view name) {
  return key.size() == name.size() && (key == name || base::EqualFold(key, name));
}

// One forward pass over the answer. Every step returns a simdjson error code;
// on the way back out of a failure each level adds where it was, so the
// message names the failing member. The metric, series and data-point steps
// serve both the resource-manager answer and the batch answer.
class Decoder {
 public:
  Decoder(std::string_view member, std::string_view what, PointReading points = PointReading::kByShape)
      : member_(member), what_(what), names_(PointNames::For(member)), points_(points) {}

  // Parses `body` and hands the document to `root`.
  template <typename Root>
  Status Run(std::string& body, Root&& root) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    doc_end_ = body.data() + body.size();
    utils::JsonParserPool::Lease parser(utils::JsonParserPool::Shared());
    od::document doc;
    error_code e = parser->iterate(simdjson::padded_string_view(body)).get(doc);
    if (!e) e = root(*this, doc);
    if (!e) {
      // Anything after the top-level value is as bad as a broken value.
      if (!doc.current_location().error()) {
        where_.clear();
        e = simdjson::TRAILING_CONTENT;
      }
    }
    if (e) return Fail(message(e));
    return {};
  }

  // The resource-manager answer: only the first metric is used.
  error_code metricsRoot(od::document& doc, MetricsAnswer& out) {
    bool is_null = false;
    od::object obj;
    if (error_code e = rootObject(doc, obj, &is_null); e || is_null) return e;
    types::AzureMonitorResponse& r = out.Response;
    return eachMember(obj, "", [&](std::string_view key, od::value& v) -> error_code {
      if (keyIs(key, "value")) return firstMetric(v, out);
      if (keyIs(key, "cost")) return integer(v, &r.Cost);
      if (keyIs(key, "timespan")) return text(v, &r.Timespan);
      if (keyIs(key, "interval")) return text(v, &r.Interval);
      if (keyIs(key, "namespace")) return text(v, &r.Namespace);
      if (keyIs(key, "resourceregion")) return text(v, &r.Resourceregion);
      return skip(v);
    });
  }

  // The batch answer: every metric of every resource.
  error_code batchRoot(od::document& doc, BatchAnswer& out) {
    bool is_null = false;
    od::object obj;
    if (error_code e = rootObject(doc, obj, &is_null); e || is_null) return e;
    return eachMember(obj, "", [&](std::string_view key, od::value& v) -> error_code {
      if (!keyIs(key, "values")) return skip(v);
      out.Values.clear();
      if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
      od::array arr;
      if (error_code e = v.get_array().get(arr)) return e;
      return eachElement(arr, [&](od::value& item) { return batchValue(item, out.Values.emplace_back()); });
    });
  }

  // The resource manager's batch answer: each sub-response's body is kept
  // as raw JSON, to be decoded for the queries it answers.
  error_code armBatchRoot(od::document& doc, armBatchResponseBody& out) {
    bool is_null = false;
    od::object obj;
    if (error_code e = rootObject(doc, obj, &is_null); e || is_null) return e;
    return eachMember(obj, "", [&](std::string_view key, od::value& v) -> error_code {
      if (!keyIs(key, "responses")) return skip(v);
      out.responses.clear();
      if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
      od::array arr;
      if (error_code e = v.get_array().get(arr)) return e;
      return eachElement(arr, [&](od::value& item) { return armSubResponse(item, out.responses.emplace_back()); });
    });
  }

 private:
  error_code armSubResponse(od::value& v, armBatchSubResponse& out) {
    if (error_code e = nullOr(v, od::json_type::object); e || null_) return e;
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return e;
    return eachMember(obj, ".", [&](std::string_view key, od::value& fv) -> error_code {
      if (keyIs(key, "name")) return text(fv, &out.name);
      if (keyIs(key, "httpStatusCode")) return integer(fv, &out.httpStatusCode);
      if (keyIs(key, "content")) return raw(fv, &out.content);
      return skip(fv);
    });
  }

  // The value's JSON text as it stands in the answer.
  error_code raw(od::value& v, std::string* out) {
    // Objects and arrays are walked to their closing bracket by raw_json(); a scalar is a single
    // token. A string keeps its quotes, and null gives the four characters null rather than an
    // empty string.
    od::json_type t;
    if (error_code e = v.type().get(t)) return e;
    std::string_view text;
    if (t == od::json_type::object) {
      od::object obj;
      if (error_code e = v.get_object().get(obj)) return e;
      if (error_code e = obj.raw_json().get(text)) return e;
    } else if (t == od::json_type::array) {
      od::array arr;
      if (error_code e = v.get_array().get(arr)) return e;
      if (error_code e = arr.raw_json().get(text)) return e;
    } else {
      text = v.raw_json_token();
      // The token reaches up to the next one and takes in the white space between them: from `200
      // ,` comes "200 ", which is trimmed to "200".
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
        text.remove_suffix(1);
      }
    }
    // The view points into the body being parsed, so the text is copied to outlive it.
    out->assign(text);
    return simdjson::SUCCESS;
  }

  // The top-level object; null decodes to the empty answer.
  error_code rootObject(od::document& doc, od::object& obj, bool* is_null) {
    od::json_type t;
    if (error_code e = doc.type().get(t)) return e;
    if (t == od::json_type::null) {
      // type() goes by the first character, so is_null() has to confirm that the token really is
      // null.
      if (error_code e = doc.is_null().get(*is_null)) return e;
      return *is_null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
    return doc.get_object().get(obj);
  }

  // "value": only the first metric is used (one metric per request); the
  // others are checked for their kind and skipped.
  error_code firstMetric(od::value& v, MetricsAnswer& out) {
    out.Response.Value.clear();
    out.Series.clear();
    od::array arr;
    if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
    if (error_code e = v.get_array().get(arr)) return e;
    bool first = true;
    return eachElement(arr, [&](od::value& item) {
      if (!std::exchange(first, false)) {
        if (error_code e = nullOr(item, od::json_type::object); e || null_) return e;
        return skip(item);
      }
      if (error_code e = nullOr(item, od::json_type::object)) return e;
      types::AzureMetricValue& m = out.Response.Value.emplace_back();
      return null_ ? simdjson::SUCCESS : metric(item, m, out.Series, nullptr);
    });
  }

  error_code batchValue(od::value& v, BatchValue& out) {
    if (error_code e = nullOr(v, od::json_type::object); e || null_) return e;
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return e;
    return eachMember(obj, ".", [&](std::string_view key, od::value& fv) -> error_code {
      if (keyIs(key, "value")) return batchMetrics(fv, out.Metrics);
      if (keyIs(key, "resourceid")) return text(fv, &out.ResourceID);
      if (keyIs(key, "starttime")) return text(fv, &out.StartTime);
      if (keyIs(key, "endtime")) return text(fv, &out.EndTime);
      if (keyIs(key, "interval")) return text(fv, &out.Interval);
      if (keyIs(key, "namespace")) return text(fv, &out.Namespace);
      if (keyIs(key, "resourceregion")) return text(fv, &out.ResourceRegion);
      return skip(fv);
    });
  }

  error_code batchMetrics(od::value& v, std::vector<BatchMetric>& out) {
    out.clear();
    if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
    od::array arr;
    if (error_code e = v.get_array().get(arr)) return e;
    return eachElement(arr, [&](od::value& item) {
      if (error_code e = nullOr(item, od::json_type::object)) return e;
      // Added before decoding, so a null metric keeps its place as an empty BatchMetric. The
      // reference stays valid while the element is read, as out does not grow meanwhile.
      BatchMetric& m = out.emplace_back();
      return null_ ? simdjson::SUCCESS : metric(item, m.Metric, m.Series, &m.ErrorCode);
    });
  }

  // One metric object; its series go to `series`, its "errorCode" to
  // `error_code_out` when that is wanted.
  error_code metric(od::value& v, types::AzureMetricValue& m, std::vector<SeriesColumns>& series,
                    std::string* error_code_out) {
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return e;
    return eachMember(obj, ".", [&](std::string_view key, od::value& fv) -> error_code {
      if (keyIs(key, "timeseries")) return allSeries(fv, series);
      if (keyIs(key, "name")) return name(fv, &m.Name);
      if (keyIs(key, "unit")) return text(fv, &m.Unit);
      if (keyIs(key, "id")) return text(fv, &m.ID);
      if (keyIs(key, "type")) return text(fv, &m.Type);
      if (error_code_out && keyIs(key, "errorCode")) return text(fv, error_code_out);
      return skip(fv);
    });
  }

  error_code allSeries(od::value& v, std::vector<SeriesColumns>& out) {
    out.clear();
    if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
    od::array arr;
    if (error_code e = v.get_array().get(arr)) return e;
    return eachElement(arr, [&](od::value& item) { return series(item, out); });
  }

  error_code series(od::value& v, std::vector<SeriesColumns>& out) {
    if (error_code e = nullOr(v, od::json_type::object)) return e;
    SeriesColumns& s = out.emplace_back();
    if (null_) return simdjson::SUCCESS;
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return e;
    return eachMember(obj, ".", [&](std::string_view key, od::value& fv) -> error_code {
      if (keyIs(key, "data")) return points(fv, s);
      if (keyIs(key, "metadatavalues")) return metadata(fv, s.Labels);
      return skip(fv);
    });
  }

  error_code metadata(od::value& v, data::Labels& labels) {
    labels.clear();
    if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
    od::array arr;
    if (error_code e = v.get_array().get(arr)) return e;
    return eachElement(arr, [&](od::value& item) { return metadataValue(item, labels); });
  }

  error_code metadataValue(od::value& v, data::Labels& labels) {
    if (error_code e = nullOr(v, od::json_type::object)) return e;
    types::AzureMetricMetadataValue mv;
    if (!null_) {
      od::object obj;
      if (error_code e = v.get_object().get(obj)) return e;
      error_code e = eachMember(obj, ".", [&](std::string_view key, od::value& fv) -> error_code {
        if (keyIs(key, "name")) return name(fv, &mv.Name);
        if (keyIs(key, "value")) return text(fv, &mv.Value);
        return skip(fv);
      });
      if (e) return e;
    }
    labels[std::move(mv.Name.LocalizedValue)] = std::move(mv.Value);
    return simdjson::SUCCESS;
  }

  error_code points(od::value& v, SeriesColumns& s) {
    // A repeated "data" member replaces the earlier one; columns without a
    // row are as good as new ones.
    if (s.Time->Len() != 0 || s.Value->Len() != 0) {
      SeriesColumns fresh;
      s.Time = std::move(fresh.Time);
      s.Value = std::move(fresh.Value);
    }
    if (error_code e = nullOr(v, od::json_type::array); e || null_) return e;
    const char* list = v.raw_json_token().data();
    if (points_ == PointReading::kPlainFirst || (points_ == PointReading::kByShape && pointsCarryMore(list, doc_end_))) {
      // The list is read from its bytes and left unread for the parser,
      // which steps over it by its brackets; a list in any other form is
      // read again below from its start.
      auto times = s.Time->Appender<data::Time>();
      auto values = s.Value->Appender<double>();
      times.Reserve(points_hint_);
      values.Reserve(points_hint_);
      if (readPlainPoints(list, member_, time_reader_, times, values)) {
        points_hint_ = s.Time->Len();
        return simdjson::SUCCESS;
      }
      SeriesColumns again;
      s.Time = std::move(again.Time);
      s.Value = std::move(again.Value);
    }
    od::array arr;
    if (error_code e = v.get_array().get(arr)) return e;
    auto times = s.Time->Appender<data::Time>();
    auto values = s.Value->Appender<double>();
    times.Reserve(points_hint_);
    values.Reserve(points_hint_);
    error_code e;
    {
      PointBlock block(times, values);
      e = eachElement(arr, [&](od::value& item) {
        data::Time ts{};
        double value = 0;
        bool has_value = false;
        if (error_code e = point(item, &ts, &value, &has_value)) return e;
        block.Add(ts, value, has_value);
        return simdjson::SUCCESS;
      });
    }
    points_hint_ = s.Time->Len();
    return e;
  }

  // One data point: its time and the value of the aggregation asked for.
  // Points are most of an answer, so their two members are matched on the
  // name as written before any other way.
  error_code point(od::value& v, data::Time* ts, double* value, bool* has_value) {
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return e;
    bool has_time = false;
    for (auto f : obj) {
      od::field field;
      if (error_code e = std::move(f).get(field)) return e;
      std::string_view key;
      enum { kTime, kValue, kOther } which;
      if (names_.time.Matches(field)) {
        key = "timeStamp";
        which = kTime;
      } else if (names_.member.Matches(field)) {
        key = member_;
        which = kValue;
      } else if (const std::string_view* unused = unusedName(field)) {
        key = *unused;
        which = kOther;
      } else {
        if (error_code e = field.unescaped_key().get(key)) return e;
        which = keyIs(key, "timeStamp") ? kTime : keyIs(key, member_) ? kValue : kOther;
      }
      od::value fv = field.value();
      error_code e = simdjson::SUCCESS;
      if (which == kTime) {
        e = pointTime(fv, ts);
        has_time = has_time || !e;
      } else if (which == kValue) {
        // Nearly every value is a number; a value that is not is left
        // unread by get_double and is then either null or an error.
        e = fv.get_double().get(*value);
        *has_value = !e;
        if (e == simdjson::INCORRECT_TYPE) {
          od::json_type t;
          e = fv.type().get(t);
          if (!e) e = t == od::json_type::null ? readNull(fv) : simdjson::INCORRECT_TYPE;
        }
      } else if (!isPlainNumber(fv)) {
        e = skip(fv);
      }
      if (e) return at("." + std::string(key), e);
    }
    if (!has_time) {
      // A point without a time cannot be placed on the time axis.
      detail_ = "the data point has no timeStamp";
      return simdjson::INCORRECT_TYPE;
    }
    return simdjson::SUCCESS;
  }

  error_code pointTime(od::value& v, data::Time* ts) {
    // Azure's own form is read in place: a quote, the 20 bytes that stamp()
    // checks one by one (they hold nothing to unescape), and a quote. The
    // value is then left to be stepped over, already checked.
    const std::string_view token = v.raw_json_token();
    if (token.size() >= 22 && token[0] == '"' && token[21] == '"' && time_reader_.Read(token.data() + 1, ts)) {
      return simdjson::SUCCESS;
    }
    std::string_view s;
    if (error_code e = v.get_string().get(s)) return e;
    if (!stamp(s, ts)) {
      detail_ = "not an RFC 3339 time: " + base::Quote(s);
      return simdjson::INCORRECT_TYPE;
    }
    return simdjson::SUCCESS;
  }

  // A member name as written, without escapes, with its closing quote:
  // matched against the bytes at a key's start in two 8-byte loads. A key
  // is followed at least by its value and the object's end, and the
  // document by simdjson's padding, so the 16 bytes read are always inside
  // the buffer; the bytes past the name do not take part.
  class WrittenName {
   public:
    explicit WrittenName(std::string_view name) {
      char text[16] = {}, mask[16] = {};
      if (name.size() < sizeof text) {
        if (!name.empty()) std::memcpy(text, name.data(), name.size());
        text[name.size()] = '"';
        std::memset(mask, 0xff, name.size() + 1);
      } else {
        // Too long to match this way: two quotes, which no key starts with.
        text[0] = text[1] = '"';
        mask[0] = mask[1] = static_cast<char>(0xff);
      }
      std::memcpy(text_, text, sizeof text);
      std::memcpy(mask_, mask, sizeof mask);
    }
    bool Matches(od::field& field) const {
      uint64_t at[2];
      std::memcpy(at, field.key().raw(), sizeof at);
      return (((at[0] ^ text_[0]) & mask_[0]) | ((at[1] ^ text_[1]) & mask_[1])) == 0;
    }

   private:
    uint64_t text_[2] = {};
    uint64_t mask_[2] = {};
  };

  // One of the aggregations a point holds besides the one asked for, as
  // written: these are most members of an answer with every aggregation.
  const std::string_view* unusedName(od::field& field) const {
    for (size_t i = 0; i < names_.unused_count; ++i) {
      if (names_.unused[i].written.Matches(field)) return &names_.unused[i].name;
    }
    return nullptr;
  }

  // The names a point's members are matched against for one member asked
  // for. Those of the five aggregations are made once.
  struct UnusedName {
    std::string_view name;
    WrittenName written{std::string_view()};
  };
  struct PointNames {
    explicit PointNames(std::string_view member) : member(member) {
      for (std::string_view name : kAggregations) {
        if (!keyIs(name, member)) unused[unused_count++] = {name, WrittenName(name)};
      }
    }
    static PointNames For(std::string_view member) {
      static const std::array<PointNames, 5> known = {PointNames(kAggregations[0]), PointNames(kAggregations[1]),
                                                      PointNames(kAggregations[2]), PointNames(kAggregations[3]),
                                                      PointNames(kAggregations[4])};
      for (size_t i = 0; i < kAggregations.size(); ++i) {
        if (member == kAggregations[i]) return known[i];
      }
      return PointNames(member);
    }

    static constexpr std::array<std::string_view, 5> kAggregations = {"average", "minimum", "maximum", "total",
                                                                      "count"};
    WrittenName time{"timeStamp"};
    WrittenName member;
    std::array<UnusedName, 5> unused;
    size_t unused_count = 0;
  };

  // A number, checked as skip() checks it, without asking for its kind
  // first; it is left unread, as skip() leaves a number.
  static bool isPlainNumber(od::value& v) {
    const std::string_view token = v.raw_json_token();
    return !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9')) &&
           base::IsJSONNumber(base::TrimJSONSpace(token));
  }

  // A point's time: Azure's own form, else any other RFC 3339 form.
  bool stamp(std::string_view s, data::Time* out) {
    return (s.size() == 20 && time_reader_.Read(s.data(), out)) || base::ParseRFC3339(s, out);
  }

  error_code name(od::value& v, types::AzureMetricName* out) {
    if (error_code e = nullOr(v, od::json_type::object); e || null_) return e;
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return e;
    return eachMember(obj, ".", [&](std::string_view key, od::value& fv) -> error_code {
      if (keyIs(key, "value")) return text(fv, &out->Value);
      if (keyIs(key, "localizedValue")) return text(fv, &out->LocalizedValue);
      return skip(fv);
    });
  }

  // A null text leaves the member as it was. Nearly every one is a text,
  // read at once; a value that is not is left unread by get_string and is
  // then either null or of the wrong kind.
  error_code text(od::value& v, std::string* out) {
    std::string_view s;
    error_code e = v.get_string().get(s);
    if (!e) {
      out->assign(s);
      return simdjson::SUCCESS;
    }
    if (e != simdjson::INCORRECT_TYPE) return e;
    if (e = nullOr(v, od::json_type::string); e || null_) return e;
    return simdjson::INCORRECT_TYPE;  // nullOr has failed whatever is neither null nor a text
  }

  error_code integer(od::value& v, int64_t* out) {
    if (error_code e = nullOr(v, od::json_type::number); e || null_) return e;
    // Any number passes nullOr, but get_int64 refuses a fraction or a value beyond 64 bits, so a
    // "cost" of 1.5 fails the whole decode.
    return v.get_int64().get(*out);
  }

  // Sets null_ when the value is null; fails when it is neither null nor of
  // the wanted kind.
  error_code nullOr(od::value& v, od::json_type want) {
    od::json_type t;
    if (error_code e = v.type().get(t)) return e;
    null_ = t == od::json_type::null;
    if (null_) return readNull(v);
    if (t != want) {
      detail_ = std::string("found ") + kindName(t) + ", want " + kindName(want);
      return simdjson::INCORRECT_TYPE;
    }
    return simdjson::SUCCESS;
  }

  // Reads a value the answer does not use. On-Demand parsing checks only
  // what it reads, and a skipped value is stepped over by its brackets
  // alone, so each one is walked through here: an answer that is not JSON
  // fails, and the answer is still read only once.
  error_code skip(od::value& v, size_t depth = 1) {
    // The walk recurses: the project's nesting bound keeps it off the edge
    // of the stack, counted from the value skipped.
    if (depth > base::kMaxJSONNesting) {
      detail_ = base::JSONNestingError().Message();
      return simdjson::DEPTH_ERROR;
    }
    od::json_type t;
    if (error_code e = v.type().get(t)) return e;
    switch (t) {
      case od::json_type::object: {
        od::object obj;
        if (error_code e = v.get_object().get(obj)) return e;
        for (auto f : obj) {
          od::field field;
          std::string_view key;
          if (error_code e = std::move(f).get(field)) return e;
          if (error_code e = keyOf(field).get(key)) return e;
          od::value fv = field.value();
          if (error_code e = skip(fv, depth + 1)) return e;
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::array: {
        od::array arr;
        if (error_code e = v.get_array().get(arr)) return e;
        for (auto el : arr) {
          od::value item;
          if (error_code e = el.get(item)) return e;
          if (error_code e = skip(item, depth + 1)) return e;
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::string: {
        std::string_view s;
        return v.get_string().get(s);
      }
      case od::json_type::number:
        return base::IsJSONNumber(base::TrimJSONSpace(v.raw_json_token())) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
      case od::json_type::boolean: {
        bool b;
        return v.get_bool().get(b);
      }
      case od::json_type::null:
        return readNull(v);
    }
    return simdjson::TAPE_ERROR;
  }

  static error_code readNull(od::value& v) {
    bool is_null = false;
    if (error_code e = v.is_null().get(is_null)) return e;
    return is_null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
  }

  static const char* kindName(od::json_type t) {
    switch (t) {
      case od::json_type::array: return "a list";
      case od::json_type::object: return "an object";
      case od::json_type::number: return "a number";
      case od::json_type::string: return "a text";
      case od::json_type::boolean: return "a boolean";
      case od::json_type::null: return "null";
    }
    return "an unknown value";
  }

  // A member's name. Nearly every name is written without escapes and is
  // then the text between its quotes, read in place; only one with an
  // escape is copied out unescaped. Stage one of the parse has matched
  // every quote, so the scan ends inside the key.
  static simdjson::simdjson_result<std::string_view> keyOf(od::field& field) {
    const char* start = field.key().raw();
    const char* end = start;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') return std::string_view(start, static_cast<size_t>(end - start));
    return field.unescaped_key();
  }

  // Runs `member(key, value)` for each member of `obj`; a failing member is
  // placed at `prefix` + its key ("" at the top level, "." below).
  template <typename Member>
  error_code eachMember(od::object& obj, std::string_view prefix, Member&& member) {
    for (auto f : obj) {
      od::field field;
      std::string_view key;
      if (error_code e = std::move(f).get(field)) return e;
      if (error_code e = keyOf(field).get(key)) return e;
      od::value v = field.value();
      if (error_code e = member(key, v)) return at(std::string(prefix) + std::string(key), e);
    }
    return simdjson::SUCCESS;
  }

  // Runs `element(value)` for each element of `arr`; a failing element is
  // placed at its index.
  template <typename Element>
  error_code eachElement(od::array& arr, Element&& element) {
    size_t i = 0;
    for (auto el : arr) {
      od::value item;
      error_code e = el.get(item);
      // Failing to reach the element and failing inside it share one exit, so both get the index.
      if (!e) e = element(item);
      if (e) return at("[" + std::to_string(i) + "]", e);
      ++i;
    }
    return simdjson::SUCCESS;
  }

  // Pieces are added while the calls return, so the innermost comes first and message() has to
  // read them backwards.
  error_code at(std::string piece, error_code e) {
    where_.push_back(std::move(piece));
    return e;
  }

  std::string message(error_code e) const {
    std::string where;
    // If the unit of the first metric is a number, where_ holds ".unit", "[0]", "value", which
    // gives "value[0].unit".
    for (auto it = where_.rbegin(); it != where_.rend(); ++it) where += *it;
    std::string msg(what_);
    if (!where.empty()) msg += where + ": ";
    // detail_ is more exact than the general text of the code, so it wins when set, as in "found a
    // number, want a text".
    msg += detail_.empty() ? simdjson::error_message(e) : detail_;
    return msg;
  }

  std::string_view member_;
  std::string_view what_;
  const PointNames names_;
  bool null_ = false;
  AzureTimeReader time_reader_;
  const PointReading points_;
  const char* doc_end_ = nullptr;  // the end of the text being decoded
  // Points of the last series: the next one's columns are sized for as many.
  size_t points_hint_ = 0;
  std::vector<std::string> where_;
  // Set just before INCORRECT_TYPE is returned, and such a return ends the run, so it never
  // describes an earlier value.
  std::string detail_;
};

}  // namespace

Result<MetricsAnswer> decodeMetricsResponse(std::string body, std::string_view member, PointReading points) {
  MetricsAnswer out;
  Decoder d(member, "failed to decode the metrics response: ", points);
  auto st = d.Run(body, [&](Decoder& self, od::document& doc) { return self.metricsRoot(doc, out); });
  if (!st) return Fail(st.error());
  return out;
}

Result<armBatchResponseBody> decodeARMBatchResponse(std::string body) {
  armBatchResponseBody out;
  // The member name is empty because armBatchRoot never gets as far as point(), where it is used.
  Decoder d("", "failed to unmarshal ARM batch response: ");
  auto st = d.Run(body, [&](Decoder& self, od::document& doc) { return self.armBatchRoot(doc, out); });
  if (!st) return Fail(st.error());
  return out;
}

Result<BatchAnswer> decodeBatchResponse(std::string body, std::string_view member, PointReading points) {
  BatchAnswer out;
  Decoder d(member, "failed to unmarshal batch response: ", points);
  auto st = d.Run(body, [&](Decoder& self, od::document& doc) { return self.batchRoot(doc, out); });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<std::shared_ptr<data::Frame>>> parseResponse(MetricsAnswer answer,
                                                                const types::AzureMonitorQuery& query,
                                                                std::string_view portal_url,
                                                                std::string_view subscription_name) {
  std::vector<std::shared_ptr<data::Frame>> frames;
  if (answer.Response.Value.empty()) return frames;
  const types::AzureMetricValue& metric = answer.Response.Value.front();
  frames.reserve(answer.Series.size());
  SeriesResources resources(query);
  // Series of one resource (split by a dimension) share their portal link.
  data::DataLink link;
  for (size_t i = 0; i < answer.Series.size(); ++i) {
    SeriesColumns& series = answer.Series[i];
    bool same = false;
    const auto& [resource_id, resource_name] = resources.Of(series.Labels, &same);
    if (!same) link = portalLink(query, portal_url, resource_id, resource_name);
    // The last series takes the link itself rather than a copy.
    const bool last = i + 1 == answer.Series.size();
    auto frame = buildMetricFrame(query, std::move(series), metric.Name.LocalizedValue, metric.Unit, resource_id,
                                  resource_name, answer.Response, subscription_name,
                                  last ? std::move(link) : link);
    if (!frame) return Fail(frame.error());
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace kv::azmon::metrics
