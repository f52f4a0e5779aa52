#pragma once
// JSON-lines logger on the standard error handle captured at start-up:
// {"@level":..,"@message":..,"@timestamp":..,<pairs>}. Keys are written in
// ascending order (a repeated key keeps its last value); errors are written
// as their message; an odd pair count puts the last value under
// "EXTRA_VALUE_AT_END"; a value without a JSON form (NaN, infinities) drops
// the pairs and adds "@warn".
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kv::sdk::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError };
std::string_view LevelText(Level l);

// One value of a key/value pair.
class Value {
 public:
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const kv::Error& e) : v_(e ? e.Message() : std::string()), is_null_error_(!e) {}
  // Text written as its compact duration form ("2.5s").
  static Value Duration(std::chrono::nanoseconds d);
  // Already-encoded JSON written as is.
  static Value RawJSON(std::string json);
  // A text that others own too, held instead of copied (null: empty text).
  static Value SharedText(std::shared_ptr<const std::string> text);

  // Appends the JSON form; false when the value has none.
  bool AppendJSON(std::string& out) const;
  // Whether AppendJSON has a form to write (not for NaN and infinities).
  bool HasJSONForm() const {
    const double* d = std::get_if<double>(&v_);
    return !d || (!std::isnan(*d) && !std::isinf(*d));
  }
  // The text form, for keys.
  std::string Text() const;
  // The text itself of a text value, else null.
  const std::string* TextIfString() const;

 private:
  struct Raw { std::string json; };
  struct Shared { std::shared_ptr<const std::string> text; };
  Value() = default;
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Raw, Shared> v_;
  bool is_null_error_ = false;
};

using Pairs = std::vector<Value>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger that writes to the process sink.
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink, Level level = Level::kDebug);

  // A logger that adds these pairs to every line.
  Logger With(std::initializer_list<Value> pairs) const;
  Logger With(const Pairs& pairs) const;

  void Log(Level level, std::string_view message, std::span<const Value> pairs) const;
  void Trace(std::string_view m, std::initializer_list<Value> p = {}) const { Log(Level::kTrace, m, span(p)); }
  void Debug(std::string_view m, std::initializer_list<Value> p = {}) const { Log(Level::kDebug, m, span(p)); }
  void Info(std::string_view m, std::initializer_list<Value> p = {}) const { Log(Level::kInfo, m, span(p)); }
  void Warn(std::string_view m, std::initializer_list<Value> p = {}) const { Log(Level::kWarn, m, span(p)); }
  void Error(std::string_view m, std::initializer_list<Value> p = {}) const { Log(Level::kError, m, span(p)); }

  Level level() const { return level_; }
  // Whether a line of `level` would be written: a line that is not is best
  // not built at all.
  bool Enabled(Level level) const { return level >= level_ && sink_ != nullptr; }
  const Pairs& attributes() const;
  // This logger with `pairs` added to every line; `pairs` is shared, not
  // copied, when the logger has no pairs of its own.
  Logger WithShared(std::shared_ptr<const Pairs> pairs) const;

 private:
  static std::span<const Value> span(std::initializer_list<Value> p) { return {p.begin(), p.size()}; }

  std::shared_ptr<Sink> sink_;
  Level level_ = Level::kDebug;
  // Null when there are none; shared between copies, never changed.
  std::shared_ptr<const Pairs> attrs_;
};

// Formats one line (without the trailing newline), for tests and sinks.
std::string FormatLine(Level level, std::string_view message, const Pairs& attrs, const Pairs& pairs,
                       std::chrono::system_clock::time_point now);
// The same, appended to `out`.
void AppendLine(std::string& out, Level level, std::string_view message, std::span<const Value> attrs,
                std::span<const Value> pairs, std::chrono::system_clock::time_point now);

// The process sink writes to a file descriptor (the original standard error,
// duplicated at start-up before the standard streams are redirected).
void SetProcessSinkFd(int fd);
std::shared_ptr<Sink> ProcessSink();
// The process-wide default logger.
const Logger& Default();

}  // namespace kv::sdk::log
