#include "sdk/log/logger.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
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
  // Reached only for a number cast to Level that matches no enumerator.
  return "info";
}

Value Value::Duration(std::chrono::nanoseconds d) { return Value(base::FormatDuration(d)); }

Value Value::RawJSON(std::string json) {
  Value v;
  // AppendJSON copies this text into the line unchecked, so it must already be valid JSON.
  v.v_ = Raw{std::move(json)};
  return v;
}

Value Value::SharedText(std::shared_ptr<const std::string> text) {
  if (!text) return Value(std::string());
  Value v;
  v.v_ = Shared{std::move(text)};
  return v;
}

namespace {

// Bytes that JSON text carries as they are and that names, identifiers and
// short values are usually made of: such a text is written with its quotes
// in one step. Anything else goes through the general escaper.
struct WordBytes {
  bool word[256] = {};
  constexpr WordBytes() {
    for (int b = 'a'; b <= 'z'; ++b) word[b] = true;
    for (int b = 'A'; b <= 'Z'; ++b) word[b] = true;
    for (int b = '0'; b <= '9'; ++b) word[b] = true;
    for (const char c : std::string_view(" _-.:/@+,;=()[]{}'%#!?*~$|^`")) word[static_cast<unsigned char>(c)] = true;
  }
};
constexpr WordBytes kWord;
// Longer texts are left to the escaper, which checks them a block at a time.
constexpr size_t kShortText = 32;

// Every byte is looked up, without a branch per byte: the texts are short.
bool isWord(std::string_view s) {
  if (s.size() > kShortText) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool all = true;
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    all &= kWord.word[p[i]] & kWord.word[p[i + 1]] & kWord.word[p[i + 2]] & kWord.word[p[i + 3]];
  }
  for (; i < s.size(); ++i) all &= kWord.word[p[i]];
  return all;
}

// Appends `n` bytes written by `fill` in one growth of `out`.
template <typename Fill>
void appendBytes(std::string& out, size_t n, Fill fill) {
  const size_t at = out.size();
  // The size handed to the callback may be the grown capacity: the new
  // length is given as counted here.
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    fill(buf + at);
    return at + n;
  });
}

void appendText(std::string& out, std::string_view s) {
  if (!isWord(s)) {
    base::AppendJSONString(out, s);
    return;
  }
  appendBytes(out, s.size() + 2, [&](char* p) {
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
  });
}

// Appends `sep`, the quoted key and its colon, for a key of word bytes.
void appendWordKey(std::string& out, char sep, std::string_view key) {
  appendBytes(out, key.size() + 4, [&](char* p) {
    p[0] = sep;
    p[1] = '"';
    std::memcpy(p + 2, key.data(), key.size());
    p[key.size() + 2] = '"';
    p[key.size() + 3] = ':';
  });
}

// The same for any key.
void appendKey(std::string& out, char sep, std::string_view key) {
  if (!isWord(key)) {
    out.push_back(sep);
    base::AppendJSONString(out, key);
    out.push_back(':');
    return;
  }
  appendWordKey(out, sep, key);
}

}  // namespace

bool Value::AppendJSON(std::string& out) const {
  if (is_null_error_) {
    out.append("null");
    return true;
  }
  if (const std::string* text = TextIfString()) {
    appendText(out, *text);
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
          base::AppendDecimal(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x) || std::isinf(x)) return false;
          out.append(base::FormatJSONFloat(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, x);
        } else if constexpr (std::is_same_v<T, Shared>) {
          appendText(out, *x.text);
        } else {
          out.append(x.json);
        }
        return true;
      },
      v_);
}

const std::string* Value::TextIfString() const {
  if (const Shared* shared = std::get_if<Shared>(&v_)) return shared->text.get();
  return std::get_if<std::string>(&v_);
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
        } else if constexpr (std::is_same_v<T, Shared>) {
          return *x.text;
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
  // The line and its newline go out in one system call, so that lines of
  // concurrent calls do not interleave.
  void WriteLine(std::string_view line) override {
    static const char kNewline = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&kNewline), 1}};
    iovec* part = parts;
    int count = 2;
    std::lock_guard lock(mu_);
    while (count > 0) {
      const ssize_t n = ::writev(fd_, part, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      size_t done = static_cast<size_t>(n);
      while (count > 0 && done >= part->iov_len) {
        done -= part->iov_len;
        ++part;
        --count;
      }
      if (count > 0) {
        part->iov_base = static_cast<char*>(part->iov_base) + done;
        part->iov_len -= done;
      }
    }
  }
  int fd_;

 private:
  std::mutex mu_;
};

std::mutex g_sink_mu;
std::shared_ptr<FdSink>& ProcessSinkRef() {
  // Built on first use, so a logger made during static initialisation elsewhere finds it ready.
  static std::shared_ptr<FdSink> sink = std::make_shared<FdSink>(2);
  return sink;
}

// Appends the local time "2006-01-02T15:04:05.000000-07:00" ("Z" for UTC).
// The calendar part only changes with the second, so each thread keeps the
// last second's text; the zone's rules are read once per second at most.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point now) {
  struct Second {
    std::chrono::system_clock::time_point::duration::rep secs = 0;
    bool valid = false;
    char date[19];  // "2006-01-02T15:04:05"
    char zone[6];   // "Z" or "+hh:mm"
    size_t zone_len = 0;
  };
  thread_local Second last;
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  if (!last.valid || last.secs != secs.time_since_epoch().count()) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string text;
    text.reserve(32);
    base::AppendZeroPadded(text, tm.tm_year + 1900, 4);
    for (const auto& [sep, value] : {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday},
                                    std::pair{'T', tm.tm_hour}, std::pair{':', tm.tm_min},
                                    std::pair{':', tm.tm_sec}}) {
      text.push_back(sep);
      base::AppendZeroPadded(text, value, 2);
    }
    const long off = tm.tm_gmtoff;
    std::string zone;
    if (off == 0) {
      zone.push_back('Z');
    } else {
      const long a = off < 0 ? -off : off;
      zone.push_back(off < 0 ? '-' : '+');
      base::AppendZeroPadded(zone, a / 3600, 2);
      zone.push_back(':');
      base::AppendZeroPadded(zone, (a % 3600) / 60, 2);
    }
    // A year beyond four digits (or before year 0) does not fit the kept
    // text: such instants are formatted every time.
    if (text.size() != sizeof(last.date) || zone.size() > sizeof(last.zone)) {
      last.valid = false;
      out.append(text).push_back('.');
      base::AppendZeroPadded(out, micros, 6);
      out.append(zone);
      return;
    }
    text.copy(last.date, sizeof(last.date));
    last.zone_len = zone.copy(last.zone, sizeof(last.zone));
    last.secs = secs.time_since_epoch().count();
    last.valid = true;
  }
  // The usual case: the kept text, the microseconds and the zone in one step.
  appendBytes(out, sizeof(last.date) + 7 + last.zone_len, [&](char* p) {
    std::memcpy(p, last.date, sizeof(last.date));
    p += sizeof(last.date);
    *p++ = '.';
    auto digits = static_cast<uint32_t>(micros);
    for (int i = 5; i >= 0; --i, digits /= 10) p[i] = static_cast<char>('0' + digits % 10);
    std::memcpy(p + 6, last.zone, last.zone_len);
  });
}

}  // namespace

void AppendLine(std::string& out, Level level, std::string_view message, std::span<const Value> attrs,
                std::span<const Value> pairs, std::chrono::system_clock::time_point now) {
  // Members go out in key order, and a later pair replaces an earlier one
  // with the same key: the members are sorted (stably) by key, then each is
  // written unless the next one has the same key.
  enum class Fixed { kNone, kLevel, kMessage, kTimestamp, kWarn };
  struct Member {
    std::string_view key;
    const Value* value;
    Fixed fixed;
  };
  constexpr size_t kInline = 24;
  // Raw room: each member is made where it is added, and only those are read.
  alignas(Member) unsigned char inline_room[kInline * sizeof(Member)];
  std::vector<Member> heap_members;
  const size_t most = 4 + (attrs.size() + 1) / 2 + (pairs.size() + 1) / 2;
  auto* members = reinterpret_cast<Member*>(inline_room);
  if (most > kInline) {
    heap_members.resize(most);
    members = heap_members.data();
  }
  size_t count = 0;
  new (&members[count++]) Member{"@level", nullptr, Fixed::kLevel};
  new (&members[count++]) Member{"@message", nullptr, Fixed::kMessage};
  new (&members[count++]) Member{"@timestamp", nullptr, Fixed::kTimestamp};

  // Keys that are not text are written in their text form, kept here.
  std::vector<std::string> key_texts;
  // A value without a JSON form anywhere drops every pair.
  bool serializable = true;
  for (const auto list : {attrs, pairs}) {
    for (size_t i = 0; i < list.size() && serializable; i += 2) {
      if (i + 1 >= list.size()) {
        serializable = list[i].HasJSONForm();
        new (&members[count++]) Member{"EXTRA_VALUE_AT_END", &list[i], Fixed::kNone};
        continue;
      }
      serializable = list[i + 1].HasJSONForm();
      std::string_view key;
      if (const std::string* text = list[i].TextIfString()) {
        key = *text;
      } else {
        if (key_texts.empty()) key_texts.reserve(attrs.size() + pairs.size());
        key = key_texts.emplace_back(list[i].Text());
      }
      new (&members[count++]) Member{key, &list[i + 1], Fixed::kNone};
    }
  }
  if (!serializable) {
    count = 3;
    new (&members[count++]) Member{"@warn", nullptr, Fixed::kWarn};
  }

  // Insertion sort: stable, and quick for the dozen members of a line.
  for (size_t i = 1; i < count; ++i) {
    const Member m = members[i];
    size_t j = i;
    for (; j > 0 && m.key < members[j - 1].key; --j) members[j] = members[j - 1];
    members[j] = m;
  }

  // The first member opens the line; there always is one.
  char sep = '{';
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && members[i + 1].key == members[i].key) continue;  // replaced later
    // The fixed members' own keys are plain words.
    if (members[i].fixed == Fixed::kNone) {
      appendKey(out, sep, members[i].key);
    } else {
      appendWordKey(out, sep, members[i].key);
    }
    sep = ',';
    switch (members[i].fixed) {
      case Fixed::kLevel: appendText(out, LevelText(level)); break;
      case Fixed::kMessage: appendText(out, message); break;
      case Fixed::kTimestamp:
        out.push_back('"');
        appendTimestamp(out, now);
        out.push_back('"');
        break;
      case Fixed::kWarn: base::AppendJSONString(out, "logging contained values that don't serialize to json"); break;
      case Fixed::kNone: members[i].value->AppendJSON(out); break;
    }
  }
  out.push_back('}');
}

std::string FormatLine(Level level, std::string_view message, const Pairs& attrs, const Pairs& pairs,
                       std::chrono::system_clock::time_point now) {
  std::string line;
  AppendLine(line, level, message, attrs, pairs, now);
  return line;
}

Logger::Logger() : sink_(ProcessSink()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

Logger Logger::With(std::initializer_list<Value> pairs) const { return With(Pairs(pairs)); }

Logger Logger::With(const Pairs& pairs) const {
  if (pairs.empty()) return *this;
  Logger l = *this;
  auto joined = std::make_shared<Pairs>();
  joined->reserve(attributes().size() + pairs.size());
  joined->insert(joined->end(), attributes().begin(), attributes().end());
  // An odd count of attributes keeps its pairing within this call.
  joined->insert(joined->end(), pairs.begin(), pairs.end());
  l.attrs_ = std::move(joined);
  return l;
}

Logger Logger::WithShared(std::shared_ptr<const Pairs> pairs) const {
  if (!pairs || pairs->empty()) return *this;
  if (attributes().empty()) {
    Logger l = *this;
    l.attrs_ = std::move(pairs);
    return l;
  }
  return With(*pairs);
}

const Pairs& Logger::attributes() const {
  static const Pairs kNone;
  return attrs_ ? *attrs_ : kNone;
}

void Logger::Log(Level level, std::string_view message, std::span<const Value> pairs) const {
  if (level < level_ || !sink_) return;
  // Each thread formats its lines in one buffer that keeps its room; a
  // line logged while the sink writes another gets a buffer of its own.
  thread_local std::string kept;
  thread_local bool in_use = false;
  std::string own;
  std::string& line = in_use ? own : kept;
  const bool outer = !in_use;
  in_use = true;
  line.clear();
  AppendLine(line, level, message, attributes(), pairs, std::chrono::system_clock::now());
  sink_->WriteLine(line);
  if (outer) {
    in_use = false;
    if (kept.capacity() > 64 << 10) std::string().swap(kept);  // no huge buffer stays behind
  }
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
