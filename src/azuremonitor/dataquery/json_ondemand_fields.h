#pragma once
// Typed reading of the query editor's records in one forward pass over the
// text, as simdjson's On-Demand parser walks it: each member's value goes
// straight into its place in the record, with no document built first and
// no lookup of one member after another.
//
// The result and the error texts are those of the general decoder
// (json_fields.h). Its rules are met in one pass this way:
// - a key names the member it equals without regard to letter case (the
//   members of a record never differ only in case, so a key names one
//   member at most);
// - a member named by two keys (repeated, or differing in case) leaves the
//   text to the general decoder, which picks among them;
// - null reads as absent;
// - of several values of the wrong type the error names the one the general
//   decoder meets first: the first member in the record's visitor order,
//   the first item of a list. The pass goes on after a wrong value, so that
//   a text that is not JSON further on is never answered with a type error;
// - every value is taken, never stepped over: On-Demand steps over a value
//   by its brackets alone and would pass a stray colon or comma after it.
// Anything else it does not read exactly as the general decoder does
// (numbers past 64 bits or too large for a double, values nested deeply, a
// member named twice) it leaves to the general decoder: Read::kElsewhere.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "azuremonitor/dataquery/json_fields.h"

namespace kv::azmon::dataquery::json {

namespace od = simdjson::ondemand;

struct OnePassValue {
  od::value value;
  // Its type and its raw token (from its first byte to the next token),
  // read once where the value is met.
  od::json_type type;
  std::string_view raw;
};

// Whether the document being read may hold an escape: when its text holds
// no backslash at all, no text or key in it needs looking at for one. The
// reader of a document clears it for its walk (EscapeFreeText); it is set
// otherwise, which only costs the look.
inline thread_local bool t_may_hold_escapes = true;

class EscapeFreeText {
 public:
  explicit EscapeFreeText(std::string_view text) { t_may_hold_escapes = std::memchr(text.data(), '\\', text.size()); }
  ~EscapeFreeText() { t_may_hold_escapes = true; }
  EscapeFreeText(const EscapeFreeText&) = delete;
  EscapeFreeText& operator=(const EscapeFreeText&) = delete;
};

// The value `value` with its type; false where the text holds no JSON value.
inline bool Meet(od::value value, OnePassValue& out) {
  out.value = value;
  out.raw = out.value.raw_json_token();
  return out.value.type().get(out.type) == simdjson::SUCCESS;
}

// "text", "number", "object", ... as TypeName names nlohmann values.
std::string_view TypeName(od::json_type t);

Read ReadOnePass(OnePassValue& v, std::string& out, const Place& where, Error& err);
Read ReadOnePass(OnePassValue& v, bool& out, const Place& where, Error& err);
Read ReadOnePass(OnePassValue& v, int64_t& out, const Place& where, Error& err);
Read ReadOnePass(OnePassValue& v, double& out, const Place& where, Error& err);
// Any JSON value, kept as a nlohmann value built as nlohmann's parser would.
Read ReadOnePass(OnePassValue& v, json& out, const Place& where, Error& err);
template <typename T>
Read ReadOnePass(OnePassValue& v, std::optional<T>& out, const Place& where, Error& err);
template <typename T>
Read ReadOnePass(OnePassValue& v, std::vector<T>& out, const Place& where, Error& err);
// Maps are not read this way: no record of the model holds one.

// A member's name when it is written without escapes (the text between its
// quotes); none otherwise.
std::optional<std::string_view> PlainKey(od::field& field);
// A member's name, unescaped; kElsewhere for an escape simdjson refuses.
Read ReadKey(od::field& field, std::string_view& key);
// A text value's content, unescaped. It is the text itself where the text
// holds no escape, and otherwise sits in the parser's buffer: either lasts
// as long as the parsed document. A document must not have one text
// unescaped twice (its buffer holds each once).
Read ReadText(OnePassValue& v, std::string_view& out);

// Walks a value that is not read (an unknown member, a value of the wrong
// type) through to its end, checking it is JSON as the general decoder's
// parser would: kDone or kElsewhere.
Read SkipOnePass(OnePassValue& v);
// The same for the members of an object already opened.
Read SkipFields(od::object& obj);

// Steps a value of the wrong type: the error for it, once the value is walked.
Read WrongType(OnePassValue& v, std::string_view want, const Place& where, Error& err);

// The members of one record: their keys, where each sits in the record and
// how its value is read, in the order the record's visitor lists them.
class MemberTable {
 public:
  using Reader = Read (*)(OnePassValue& v, void* member, const Place& where, Error& err);
  static constexpr size_t kMaxMembers = 32;
  static constexpr size_t kMaxKeySize = 31;
  struct Member {
    std::string_view key;
    size_t offset;
    Reader read;
    // The key as 64-bit words, each with the mask of its bytes: a key
    // written exactly so in the text is matched a word at a time.
    uint64_t words[(kMaxKeySize + 7) / 8];
    uint64_t masks[(kMaxKeySize + 7) / 8];
    size_t word_count;
  };

  // The table of `Record`, from its visitor `visit(record, f)` run over one
  // record made for the purpose.
  template <typename Record, typename Visit>
  static MemberTable Of(Visit&& visit);

  // The index of the member named `key` (see above), or -1.
  int Find(std::string_view key) const;
  // The same for a key that lies in the padded text parsed, as it is
  // written there (escapes and all): it never names a member when it holds
  // an escape.
  int FindInText(std::string_view key) const {
    if (key.size() > kMaxKeySize) return -1;
    const uint32_t same_size = by_size_[key.size()];
    if (!same_size) return -1;
    // The padded text can be read a word past the key.
    const uint64_t first = LoadWord(key.data());
    for (uint32_t candidates = same_size; candidates; candidates &= candidates - 1) {
      const int i = std::countr_zero(candidates);
      const Member& m = members_[i];
      if ((first & m.masks[0]) == m.words[0] && (m.word_count < 2 || restMatches(m, key.data()))) return i;
    }
    return findFolded(key, same_size);
  }
  static uint64_t LoadWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  const Member& operator[](size_t i) const { return members_[i]; }
  // False for a record with more members, or longer names, than the table
  // holds: every text with such a record is read by the general decoder.
  bool usable() const { return usable_; }

 private:
  template <typename Record>
  friend class MemberCollector;
  void add(std::string_view key, size_t offset, Reader read);
  static bool restMatches(const Member& m, const char* key) {
    for (size_t w = 1; w < m.word_count; ++w) {
      if ((LoadWord(key + w * 8) & m.masks[w]) != m.words[w]) return false;
    }
    return true;
  }
  // The member of the keys `candidates` that `key` names without regard
  // to case, or -1.
  int findFolded(std::string_view key, uint32_t candidates) const;

  Member members_[kMaxMembers];
  size_t count_ = 0;
  bool usable_ = true;
  // Bit i of by_size_[n] is set when member i's key is n bytes long.
  uint32_t by_size_[kMaxKeySize + 1] = {};
};

// Reads an object into the record at `record` whose members `table` lists;
// null reads as the record untouched.
Read ReadRecord(OnePassValue& v, void* record, const MemberTable& table, const Place& where, Error& err);
// The same from the object already opened.
Read ReadFields(od::object& obj, void* record, const MemberTable& table, const Place& where, Error& err);

template <typename T>
Read ReadMember(OnePassValue& v, void* member, const Place& where, Error& err) {
  return ReadOnePass(v, *static_cast<T*>(member), where, err);
}

// The visitor that lists a record's members into its table.
template <typename Record>
class MemberCollector {
 public:
  MemberCollector(MemberTable& table, const Record& sample) : table_(table), base_(&sample) {}
  template <typename T>
  MemberCollector& operator()(std::string_view key, T& out) {
    const auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&out) - reinterpret_cast<const char*>(base_));
    table_.add(key, offset, &ReadMember<T>);
    return *this;
  }
  template <typename T>
  MemberCollector& Opt(std::string_view key, T& out) {
    return (*this)(key, out);
  }

 private:
  MemberTable& table_;
  const Record* base_;
};

template <typename Record, typename Visit>
MemberTable MemberTable::Of(Visit&& visit) {
  MemberTable table;
  Record sample;
  MemberCollector<Record> collect(table, sample);
  visit(sample, collect);
  return table;
}

template <typename T>
Read ReadOnePass(OnePassValue& v, std::optional<T>& out, const Place& where, Error& err) {
  // Read in place, as the general decoder does; a failure leaves it absent.
  const Read r = ReadOnePass(v, out.emplace(), where, err);
  if (r != Read::kDone) out.reset();
  return r;
}

template <typename T>
Read ReadOnePass(OnePassValue& v, std::vector<T>& out, const Place& where, Error& err) {
  if (v.type != od::json_type::array) return WrongType(v, "list", where, err);
  od::array list;
  if (v.value.get_array().get(list) != simdjson::SUCCESS) return Read::kElsewhere;
  out.clear();
  bool failed = false;
  size_t i = 0;
  for (auto element : list) {
    od::value value;
    OnePassValue item;
    if (std::move(element).get(value) != simdjson::SUCCESS || !Meet(value, item)) return Read::kElsewhere;
    Read r;
    if (failed) {
      // The general decoder stops at the first wrong item; the rest is
      // only checked to be JSON.
      r = SkipOnePass(item);
    } else {
      T& slot = out.emplace_back();
      // A null element keeps the element's empty value.
      r = item.type == od::json_type::null ? SkipOnePass(item) : ReadOnePass(item, slot, where.Item(i), err);
    }
    if (r == Read::kElsewhere) return r;
    failed |= r == Read::kFailed;
    ++i;
  }
  return failed ? Read::kFailed : Read::kDone;
}

// Texts are most of what a query holds: their reading is inlined where
// members are read.
inline Read ReadText(OnePassValue& v, std::string_view& out) {
  // A text without escapes is its bytes between the quotes as they stand;
  // stage one has checked them (UTF-8, no control characters). The raw
  // token runs from the opening quote to the next token: the closing quote
  // and blanks.
  const std::string_view raw = v.raw;
  if (raw.size() >= 2 && raw.front() == '"') {
    const char* begin = raw.data() + 1;
    const char* end = raw.data() + raw.size();
    while (end > begin && end[-1] != '"') --end;
    if (end > begin) {
      --end;
      const auto size = static_cast<size_t>(end - begin);
      // The token is still taken, unescaped or not: a value the walk steps
      // over unread is skipped by its brackets alone, and what follows it
      // would go unchecked.
      od::raw_json_string taken;
      if ((!t_may_hold_escapes || !std::memchr(begin, '\\', size)) &&
          v.value.get_raw_json_string().get(taken) == simdjson::SUCCESS) {
        out = std::string_view(begin, size);
        return Read::kDone;
      }
    }
  }
  return v.value.get_string().get(out) == simdjson::SUCCESS ? Read::kDone : Read::kElsewhere;
}

inline Read ReadOnePass(OnePassValue& v, std::string& out, const Place& where, Error& err) {
  if (v.type != od::json_type::string) return WrongType(v, "text", where, err);
  std::string_view text;
  if (ReadText(v, text) != Read::kDone) return Read::kElsewhere;
  // Written in place of assign(), whose general replacement costs more
  // than the copy of a short text.
  out.resize_and_overwrite(text.size(), [text](char* p, size_t) {
    std::memcpy(p, text.data(), text.size());
    return text.size();
  });
  return Read::kDone;
}

}  // namespace kv::azmon::dataquery::json
