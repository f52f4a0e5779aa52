#include "azuremonitor/macros/kql_macros.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "azuremonitor/dataquery/json_fields.h"
#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/time/interval.h"
#include "base/format.h"
#include "base/json_reader.h"

namespace kv::azmon::macros {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Both patterns run in Latin-1 mode so that every byte is one character: "."
// and "[^)]" then match any byte (invalid UTF-8 included) and the literals are
// ASCII, so valid UTF-8 text matches exactly as it would character by
// character. RE2 is leftmost-first and greedy, and "." stops at a line end.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// A quoted, comma-separated list of values: '<a>','<b>'. Greedy up to the
// last "')" of the line.
const RE2& escapeMultiPattern() {
  static const RE2 re(R"(\$__escapeMulti\(('.*')\))", patternOptions());
  return re;
}

// A macro name and its optional argument text. No word boundary after the
// name: "$__intervalX" is $__interval followed by "X".
const RE2& macroPattern() {
  static const RE2 re(R"(\$__(timeFilter|timeFrom|timeTo|interval|contains|escapeMulti)(?:\(([^\)]*)\))?)",
                      patternOptions());
  return re;
}

// Replaces every non-overlapping match of `re` in `text`, left to right, by
// `replace(groups)`; groups[0] is the whole match, an unmatched group is empty.
template <typename Replace>
std::string replaceAll(const RE2& re, std::string_view text, Replace&& replace) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::vector<std::string_view> views(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    for (int i = 0; i < n; ++i) {
      views[static_cast<size_t>(i)] = groups[static_cast<size_t>(i)].data() == nullptr
                                          ? std::string_view()
                                          : std::string_view(groups[static_cast<size_t>(i)].data(),
                                                             groups[static_cast<size_t>(i)].size());
    }
    out.append(text.substr(pos, start - pos));
    out.append(replace(views));
    // Neither pattern can match empty text; stepping on guards the loop anyway.
    if (end == start) {
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (size_t at; (at = s.find(sep, pos)) != std::string_view::npos; pos = at + sep.size()) {
    parts.push_back(s.substr(pos, at - pos));
  }
  parts.push_back(s.substr(pos));
  return parts;
}

std::string_view trimSpaces(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// '<a>','<b>' becomes @'<a>', @'<b>': verbatim literals keep backslashes as typed.
std::string escapeMulti(std::string_view quoted_list) {
  std::string out = "@";
  bool first = true;
  for (std::string_view piece : split(quoted_list, "','")) {
    if (!first) out.append("', @'");
    out.append(piece);
    first = false;
  }
  return out;
}

std::string datetime(sdk::backend::Time t) { return "datetime('" + base::FormatRFC3339UTC(t) + "')"; }

// The members of the query model that choose the interval.
struct IntervalModel {
  int64_t IntervalMs = 0;
  std::string Interval;
};

std::optional<IntervalModel> readIntervalModel(std::string_view model_json) {
  auto doc = base::ParseJSON(model_json);
  if (!doc) return std::nullopt;
  IntervalModel model;
  dataquery::json::ObjectReader reader(*doc, "");
  reader("intervalMs", model.IntervalMs)("interval", model.Interval);
  if (!reader.ok()) return std::nullopt;
  return model;
}

// The interval of $__interval in whole milliseconds (truncated): the
// query's own interval when it has whole milliseconds; else the model's
// interval text, its interval in milliseconds or the datasource's interval
// text, in that order; else, or when the text does not parse, a sixtieth of
// the time range. Milliseconds as given are kept as they are, so no size of
// them can overflow a count of nanoseconds.
int64_t resolveIntervalMs(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo) {
  const auto ms = [](nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  if (ms(query.Interval) != 0) return ms(query.Interval);
  const int64_t fallback = ms(query.TimeRange.Length() / 60);
  const auto model = readIntervalModel(query.JSON);
  if (!model) return fallback;
  std::string text = model->Interval == "0s" ? std::string() : model->Interval;
  if (text.empty()) {
    if (model->IntervalMs != 0) return model->IntervalMs;
    if (auto it = dsInfo.JSONData.find("interval"); it != dsInfo.JSONData.end() && it->is_string()) {
      text = it->get<std::string>();
    }
  }
  if (text.empty()) return fallback;
  auto parsed = time::ParseIntervalString(text);
  return parsed ? ms(*parsed) : fallback;
}

// The state of one interpolation call.
class Interpolation {
 public:
  Interpolation(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo, std::string_view defaultTimeColumn)
      : query_(query), dsInfo_(dsInfo) {
    // Trace queries name their time column "timestamp" whatever the caller says.
    if (!defaultTimeColumn.empty() && query.QueryType != dataquery::kQueryTypeAzureTraces) {
      defaultTimeColumn_ = defaultTimeColumn;
    }
  }

  Result<std::string> Run(std::string_view kql) {
    const std::string escaped = replaceAll(escapeMultiPattern(), kql, [](const auto& g) { return escapeMulti(g[1]); });
    std::string out = replaceAll(macroPattern(), escaped, [&](const auto& g) {
      std::vector<std::string_view> args;
      for (std::string_view a : split(g[2], ",")) args.push_back(trimSpaces(a));
      auto value = evaluate(g[1], args);
      if (value) return std::move(*value);
      // The first failure marks its place; the call fails with it anyway.
      if (error_) return std::string();
      error_ = value.error();
      return std::string("macro_error()");
    });
    if (error_) return Fail(error_);
    return out;
  }

 private:
  Result<std::string> evaluate(std::string_view name, const std::vector<std::string_view>& args) {
    const auto& range = query_.TimeRange;
    if (name == "timeFilter") {
      const std::string column(args[0].empty() ? std::string_view(defaultTimeColumn_) : args[0]);
      return "['" + column + "'] >= " + datetime(range.From) + " and ['" + column + "'] <= " + datetime(range.To);
    }
    if (name == "timeFrom") return datetime(range.From);
    if (name == "timeTo") return datetime(range.To);
    if (name == "interval") {
      if (!intervalMs_) intervalMs_ = resolveIntervalMs(query_, dsInfo_);
      return std::to_string(*intervalMs_) + "ms";
    }
    if (name == "contains") {
      if (args.size() < 2 || args[0].empty() || args[1].empty()) {
        return Fail("macro contains needs colName and variableSet");
      }
      if (args[1] == "all") return std::string("1 == 1");
      std::string out = "['" + std::string(args[0]) + "'] in (";
      for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) out.push_back(',');
        out.append(args[i]);
      }
      out.push_back(')');
      return out;
    }
    // Only $__escapeMulti is left: pass one did not take it, so its values
    // were not a quoted list.
    return Fail("escapeMulti macro not formatted correctly");
  }

  const sdk::backend::DataQuery& query_;
  const DatasourceInfo& dsInfo_;
  std::string defaultTimeColumn_ = "timestamp";
  std::optional<int64_t> intervalMs_;  // resolved on first use
  Error error_;
};

}  // namespace

Result<std::string> KqlInterpolate(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo,
                                   std::string_view kql, std::string_view defaultTimeColumn) {
  return Interpolation(query, dsInfo, defaultTimeColumn).Run(kql);
}

}  // namespace kv::azmon::macros
