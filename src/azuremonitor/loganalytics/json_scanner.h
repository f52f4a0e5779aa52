#pragma once
// A strict forward reader of the outer structure of large JSON answers. It
// walks objects and lists, reads keys and small texts, and skips (while
// checking) whatever the caller does not want, without building anything.
// The bulk of an answer (table rows) is left to simdjson in small pieces, so
// no parser ever has to index the whole body at once.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::azmon::loganalytics {

class JsonScanner {
 public:
  // `answer` names the document in messages: "failed to decode the
  // <answer> response: <where>: <why>"; without a name, "<where>: <why>".
  JsonScanner(std::string_view text, std::string_view answer);

  // Skips blanks and returns the next character, or '\0' at the end.
  char Peek();
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  const char* Position() const { return p_; }
  void SetPosition(const char* p) { p_ = p; }
  const char* End() const { return end_; }

  // Reads the literal null (the caller saw 'n').
  Status Null();
  // Reads a text, unescaped.
  Status String(std::string* out);
  // Reads a number and returns its text.
  Status Number(std::string_view* out);
  // Reads any value, checking its syntax.
  Status SkipValue();
  // Calls member(key) for every member of the object at the cursor; member
  // must read the value. Keys are unescaped.
  template <typename F>
  Status EachMember(F&& member);
  // Calls element(index) for every element of the list at the cursor;
  // element must read the value.
  template <typename F>
  Status EachElement(F&& element);
  // Fails unless only blanks are left.
  Status ExpectEnd();

  // Location of what is read now; pieces are appended as given ("tables",
  // "[0]", ".rows").
  void Push(std::string piece) { path_.push_back(std::move(piece)); }
  void Pop() { path_.pop_back(); }
  std::string Where() const;
  // "failed to decode the <answer> response: <where>: <why>".
  Error Fault(std::string_view why) const;
  // The fault of an unexpected character, or of the end of the input.
  Error Unexpected(std::string_view context);
  // The message prefix of faults at the current place (without ": <why>").
  std::string Prefix() const;

 private:
  Status skipValue(size_t levels);
  Status expect(char c, std::string_view context);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string answer_;
  std::vector<std::string> path_;
};

// ---- small JSON helpers shared with the cell conversion --------------------

// Appends the text of the raw string content `raw` (between the quotes) with
// its escapes resolved; invalid surrogates become U+FFFD. False on a bad escape
// or a control character.
bool AppendUnescaped(std::string& out, std::string_view raw);
// Go's %T of the value that starts with `first`: "string", "json.Number",
// "bool", "map[string]interface {}", "[]interface {}" or "<nil>".
std::string_view GoTypeName(char first);

// ---- inline definitions -----------------------------------------------------

template <typename F>
Status JsonScanner::EachMember(F&& member) {
  if (Peek() != '{') return Fail(Unexpected("looking for beginning of object"));
  ++p_;
  if (Peek() == '}') {
    ++p_;
    return {};
  }
  std::string key;
  for (;;) {
    if (Peek() != '"') return Fail(Unexpected("looking for beginning of object key string"));
    key.clear();
    if (auto s = String(&key); !s) return s;
    if (auto s = expect(':', "after object key"); !s) return s;
    if (auto s = member(std::string_view(key)); !s) return s;
    const char c = Peek();
    ++p_;
    if (c == '}') return {};
    if (c != ',') {
      --p_;
      return Fail(Unexpected("after object key:value pair"));
    }
  }
}

template <typename F>
Status JsonScanner::EachElement(F&& element) {
  if (Peek() != '[') return Fail(Unexpected("looking for beginning of array"));
  ++p_;
  if (Peek() == ']') {
    ++p_;
    return {};
  }
  for (size_t i = 0;; ++i) {
    if (auto s = element(i); !s) return s;
    const char c = Peek();
    ++p_;
    if (c == ']') return {};
    if (c != ',') {
      --p_;
      return Fail(Unexpected("after array element"));
    }
  }
}

}  // namespace kv::azmon::loganalytics
