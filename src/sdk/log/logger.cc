#include "sdk/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_writer.h"

namespace kv::sdk::log {

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

Value Value::Duration(std::chrono::nanoseconds d) { return Value(base::FormatDuration(d)); }

Value Value::RawJSON(std::string json) {
  Value v;
  v.v_ = Raw{std::move(json)};
  return v;
}

bool Value::AppendJSON(std::string& out) const {
  if (is_null_error_) {
    out.append("null");
    return true;
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x) || std::isinf(x)) return false;
          out.append(base::FormatJSONFloat(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          base::AppendJSONString(out, x);
        } else {
          out.append(x.json);
        }
        return true;
      },
      v_);
}

std::string Value::Text() const {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return base::FormatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return x.json;
        }
      },
      v_);
}

namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    std::lock_guard lock(mu_);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  int fd_;

 private:
  std::mutex mu_;
};

std::mutex g_sink_mu;
std::shared_ptr<FdSink>& ProcessSinkRef() {
  static std::shared_ptr<FdSink> sink = std::make_shared<FdSink>(2);
  return sink;
}

std::string Timestamp(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  out.reserve(32);
  base::AppendZeroPadded(out, tm.tm_year + 1900, 4);
  for (const auto& [sep, value] : {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday}, std::pair{'T', tm.tm_hour},
                                  std::pair{':', tm.tm_min}, std::pair{':', tm.tm_sec}}) {
    out.push_back(sep);
    base::AppendZeroPadded(out, value, 2);
  }
  out.push_back('.');
  base::AppendZeroPadded(out, micros, 6);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    out.push_back(off < 0 ? '-' : '+');
    base::AppendZeroPadded(out, a / 3600, 2);
    out.push_back(':');
    base::AppendZeroPadded(out, (a % 3600) / 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, const Pairs& attrs, const Pairs& pairs,
                       std::chrono::system_clock::time_point now) {
  // Members go out in key order, and a later pair replaces an earlier one
  // with the same key. Values are encoded into one buffer; members point
  // into it.
  struct Member {
    std::string key;
    size_t begin, end;
  };
  std::string values;
  std::vector<Member> members;
  members.reserve(4 + (attrs.size() + pairs.size() + 1) / 2);
  auto addEncoded = [&](std::string key, auto&& encode) {
    const size_t begin = values.size();
    encode(values);
    members.push_back({std::move(key), begin, values.size()});
  };
  addEncoded("@level", [&](std::string& out) { base::AppendJSONString(out, LevelText(level)); });
  addEncoded("@message", [&](std::string& out) { base::AppendJSONString(out, message); });
  addEncoded("@timestamp", [&](std::string& out) { base::AppendJSONString(out, Timestamp(now)); });
  const size_t fixed = members.size();

  auto add = [&](const Pairs& list) {
    for (size_t i = 0; i < list.size(); i += 2) {
      const bool paired = i + 1 < list.size();
      const Value& value = paired ? list[i + 1] : list[i];
      const size_t begin = values.size();
      if (!value.AppendJSON(values)) return false;
      members.push_back({paired ? list[i].Text() : std::string("EXTRA_VALUE_AT_END"), begin, values.size()});
    }
    return true;
  };
  if (!add(attrs) || !add(pairs)) {
    members.resize(fixed);
    addEncoded("@warn", [](std::string& out) {
      base::AppendJSONString(out, "logging contained values that don't serialize to json");
    });
  }

  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  std::string line;
  line.reserve(values.size() + 16 * members.size() + 2);
  line.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // replaced later
    if (line.size() > 1) line.push_back(',');
    base::AppendJSONString(line, members[i].key);
    line.push_back(':');
    line.append(values, members[i].begin, members[i].end - members[i].begin);
  }
  line.push_back('}');
  return line;
}

Logger::Logger() : sink_(ProcessSink()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

Logger Logger::With(std::initializer_list<Value> pairs) const { return With(Pairs(pairs)); }

Logger Logger::With(const Pairs& pairs) const {
  Logger l = *this;
  // An odd count of attributes keeps its pairing within this call.
  l.attrs_.insert(l.attrs_.end(), pairs.begin(), pairs.end());
  return l;
}

void Logger::Log(Level level, std::string_view message, const Pairs& pairs) const {
  if (level < level_ || !sink_) return;
  sink_->WriteLine(FormatLine(level, message, attrs_, pairs, std::chrono::system_clock::now()));
}

void SetProcessSinkFd(int fd) {
  std::lock_guard lock(g_sink_mu);
  ProcessSinkRef()->fd_ = fd;
}

std::shared_ptr<Sink> ProcessSink() {
  std::lock_guard lock(g_sink_mu);
  return ProcessSinkRef();
}

const Logger& Default() {
  static const Logger logger;
  return logger;
}

}  // namespace kv::sdk::log
