#include "sdk/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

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
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long long>(micros));
  std::string out(buf, static_cast<size_t>(n));
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out.append(buf);
  }
  return out;
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, const Pairs& attrs, const Pairs& pairs,
                       std::chrono::system_clock::time_point now) {
  std::map<std::string, std::string> members;  // key -> encoded value
  members["@level"] = [&] { std::string s; base::AppendJSONString(s, LevelText(level)); return s; }();
  members["@message"] = [&] { std::string s; base::AppendJSONString(s, message); return s; }();
  members["@timestamp"] = [&] { std::string s; base::AppendJSONString(s, Timestamp(now)); return s; }();

  bool serializable = true;
  auto add = [&](const Pairs& list) {
    for (size_t i = 0; i < list.size(); i += 2) {
      std::string key;
      const Value* value = nullptr;
      if (i + 1 < list.size()) {
        key = list[i].Text();
        value = &list[i + 1];
      } else {
        key = "EXTRA_VALUE_AT_END";
        value = &list[i];
      }
      std::string encoded;
      if (!value->AppendJSON(encoded)) {
        serializable = false;
        return;
      }
      members[key] = std::move(encoded);
    }
  };
  add(attrs);
  if (serializable) add(pairs);
  if (!serializable) {
    std::map<std::string, std::string> kept;
    for (const char* k : {"@level", "@message", "@timestamp"}) kept[k] = members[k];
    kept["@warn"] = "\"logging contained values that don't serialize to json\"";
    members = std::move(kept);
  }

  std::string line = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) line.push_back(',');
    first = false;
    base::AppendJSONString(line, k);
    line.push_back(':');
    line.append(v);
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
