#include "azuremonitor/loganalytics/table_reader.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "base/json_nesting.h"

namespace kv::azmon::loganalytics {

namespace {

enum : uint8_t { kPlain = 0, kQuote, kOpen, kClose };

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['['] = kOpen;
  t['{'] = kOpen;
  t[']'] = kClose;
  t['}'] = kClose;
  return t;
}();

// The end of the list or object that opens at p: the character after its
// closing bracket, or null when the text ends first. Brackets are only
// counted here; the parser checks that they pair up when it reads the chunk.
const char* valueEnd(const char* p, const char* end) {
  int depth = 0;
  while (p < end) {
    while (p < end && kClasses[static_cast<uint8_t>(*p)] == kPlain) ++p;
    if (p >= end) return nullptr;
    switch (kClasses[static_cast<uint8_t>(*p)]) {
      case kQuote:
        p = base::SkipJSONStringRest(p + 1, end);
        if (!p) return nullptr;
        break;
      case kOpen:
        ++depth;
        ++p;
        break;
      default:
        ++p;
        if (--depth == 0) return p;
    }
  }
  return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Status TableReader::Read(JsonScanner& s, const std::shared_ptr<const std::string>& body, AzureResponseTable* out) {
  if (s.Peek() == 'n') return s.Null();
  return s.EachMember([&](std::string_view key) -> Status {
    if (base::EqualFold(key, "rows")) {
      s.Push(".rows");
      auto st = readRows(s, body, &out->Rows);
      if (st) s.Pop();
      return st;
    }
    if (base::EqualFold(key, "columns")) {
      s.Push(".columns");
      auto st = readColumns(s, &out->Columns);
      if (st) s.Pop();
      return st;
    }
    if (base::EqualFold(key, "name")) {
      out->Name.clear();
      if (s.Peek() == 'n') return s.Null();
      s.Push(".name");
      auto st = s.String(&out->Name);
      if (st) s.Pop();
      return st;
    }
    return s.SkipValue();
  });
}

Status TableReader::readColumns(JsonScanner& s, std::vector<AzureResponseColumn>* out) {
  out->clear();
  if (s.Peek() == 'n') return s.Null();
  return s.EachElement([&](size_t i) -> Status {
    AzureResponseColumn& col = out->emplace_back();
    if (s.Peek() == 'n') return s.Null();
    s.Push("[" + std::to_string(i) + "]");
    auto st = s.EachMember([&](std::string_view key) -> Status {
      std::string* target = base::EqualFold(key, "name")   ? &col.Name
                            : base::EqualFold(key, "type") ? &col.Type
                                                           : nullptr;
      if (!target) return s.SkipValue();
      target->clear();
      if (s.Peek() == 'n') return s.Null();
      return s.String(target);
    });
    if (st) s.Pop();
    return st;
  });
}

Status TableReader::readRows(JsonScanner& s, const std::shared_ptr<const std::string>& body, ResponseRows* out) {
  *out = ResponseRows{};
  out->bodies_.push_back(body);
  out->where_ = s.Prefix();
  const char c = s.Peek();
  if (c == 'n') return s.Null();
  if (c != '[') return Fail(s.Unexpected("looking for beginning of array"));

  const char* base = body->data();
  const char* end = s.End();
  const char* p = s.Position() + 1;
  auto skipSpace = [&] {
    while (p < end && isSpace(*p)) ++p;
  };
  skipSpace();
  if (p < end && *p == ']') {
    s.SetPosition(p + 1);
    return {};
  }
  ResponseRows::Chunk chunk{.body = 0, .begin = static_cast<size_t>(p - base)};
  for (;;) {
    skipSpace();
    s.SetPosition(p);
    if (p >= end) return Fail(s.Fault("unexpected end of JSON input"));
    if (*p != '[') {
      s.Push("[" + std::to_string(out->count_) + "]");
      return Fail(s.Unexpected("looking for beginning of a row (a list of values)"));
    }
    p = valueEnd(p, end);
    if (!p) {
      s.SetPosition(end);
      return Fail(s.Fault("unexpected end of JSON input"));
    }
    ++out->count_;
    ++chunk.rows;
    skipSpace();
    if (p < end && *p == ']') {
      chunk.end = static_cast<size_t>(p - base);
      out->chunks_.push_back(chunk);
      s.SetPosition(p + 1);
      return {};
    }
    if (p >= end || *p != ',') {
      s.SetPosition(p);
      return Fail(s.Unexpected("after array element"));
    }
    if (static_cast<size_t>(p - base) - chunk.begin >= kChunkBytes) {
      chunk.end = static_cast<size_t>(p - base);
      out->chunks_.push_back(chunk);
      chunk = ResponseRows::Chunk{.body = 0, .begin = static_cast<size_t>(p + 1 - base)};
    }
    ++p;
  }
}

}  // namespace kv::azmon::loganalytics
