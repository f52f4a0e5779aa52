#include "azuremonitor/dataquery/json_ondemand_fields.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <cstring>

#include "base/format.h"

namespace kv::azmon::dataquery::json {

namespace {

// How deeply a value the model does not type (an unknown member, a value
// passed through) may nest below its member before the general decoder,
// with its own bound, reads the text instead. Query documents stay far
// below it; the walks recurse once per level.
constexpr size_t kMaxWalkDepth = 64;

// A number as its kind reads it.
struct Number {
  od::number_type type;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Reads the number `v` by its kind: its type first, then the getter of
// that type. (get_number() of this simdjson reads 0 for a fraction of more
// than 19 digits.) kElsewhere for what simdjson does not read: integers
// past 64 bits, which the general decoder's parser takes, numbers too large
// for a double and text that is no number.
Read readNumber(OnePassValue& v, Number& out) {
  if (v.value.get_number_type().get(out.type) != simdjson::SUCCESS) return Read::kElsewhere;
  simdjson::error_code e = simdjson::INCORRECT_TYPE;
  switch (out.type) {
    case od::number_type::signed_integer: e = v.value.get_int64().get(out.i); break;
    case od::number_type::unsigned_integer: e = v.value.get_uint64().get(out.u); break;
    case od::number_type::floating_point_number: e = v.value.get_double().get(out.d); break;
  }
  return e == simdjson::SUCCESS ? Read::kDone : Read::kElsewhere;
}

// Hands each member of `obj` (its key and value) to `each`, and stops at
// the first that is not read.
template <typename Each>
Read eachMember(od::object& obj, Each&& each) {
  for (auto f : obj) {
    od::field field;
    if (std::move(f).get(field) != simdjson::SUCCESS) return Read::kElsewhere;
    std::string_view key;
    OnePassValue member;
    if (ReadKey(field, key) != Read::kDone || !Meet(field.value(), member)) return Read::kElsewhere;
    if (each(key, member) != Read::kDone) return Read::kElsewhere;
  }
  return Read::kDone;
}

// The same for each item of `list`.
template <typename Each>
Read eachItem(od::array& list, Each&& each) {
  for (auto element : list) {
    od::value value;
    OnePassValue item;
    if (std::move(element).get(value) != simdjson::SUCCESS || !Meet(value, item)) return Read::kElsewhere;
    if (each(item) != Read::kDone) return Read::kElsewhere;
  }
  return Read::kDone;
}

Read skip(OnePassValue& v, size_t depth);

Read skipFields(od::object& obj, size_t depth) {
  return eachMember(obj, [&](std::string_view, OnePassValue& member) { return skip(member, depth + 1); });
}

Read skip(OnePassValue& v, size_t depth) {
  if (depth > kMaxWalkDepth) return Read::kElsewhere;
  switch (v.type) {
    case od::json_type::object: {
      od::object obj;
      if (v.value.get_object().get(obj) != simdjson::SUCCESS) return Read::kElsewhere;
      return skipFields(obj, depth);
    }
    case od::json_type::array: {
      od::array list;
      if (v.value.get_array().get(list) != simdjson::SUCCESS) return Read::kElsewhere;
      return eachItem(list, [&](OnePassValue& item) { return skip(item, depth + 1); });
    }
    case od::json_type::string: {
      std::string_view s;
      return ReadText(v, s);
    }
    case od::json_type::number: {
      Number n;
      return readNumber(v, n);
    }
    case od::json_type::boolean: {
      bool b;
      return v.value.get_bool().get(b) == simdjson::SUCCESS ? Read::kDone : Read::kElsewhere;
    }
    case od::json_type::null: {
      bool is_null = false;
      return v.value.is_null().get(is_null) == simdjson::SUCCESS && is_null ? Read::kDone : Read::kElsewhere;
    }
  }
  return Read::kElsewhere;
}

// The value as nlohmann's parser builds it from the same text: non-negative
// integers unsigned, "-0" a signed integer, the last of repeated keys kept.
Read toJSON(OnePassValue& v, json& out, size_t depth) {
  if (depth > kMaxWalkDepth) return Read::kElsewhere;
  switch (v.type) {
    case od::json_type::object: {
      od::object obj;
      if (v.value.get_object().get(obj) != simdjson::SUCCESS) return Read::kElsewhere;
      out = json::object();
      return eachMember(obj, [&](std::string_view key, OnePassValue& member) {
        return toJSON(member, out[std::string(key)], depth + 1);
      });
    }
    case od::json_type::array: {
      od::array list;
      if (v.value.get_array().get(list) != simdjson::SUCCESS) return Read::kElsewhere;
      out = json::array();
      return eachItem(list, [&](OnePassValue& item) {
        out.push_back(nullptr);
        return toJSON(item, out.back(), depth + 1);
      });
    }
    case od::json_type::string: {
      std::string_view s;
      if (ReadText(v, s) != Read::kDone) return Read::kElsewhere;
      out = std::string(s);
      return Read::kDone;
    }
    case od::json_type::number: {
      // Which zero the text wrote is in its first byte.
      const bool negative = v.raw.starts_with('-');
      Number n;
      if (readNumber(v, n) != Read::kDone) return Read::kElsewhere;
      switch (n.type) {
        case od::number_type::signed_integer:
          if (n.i > 0 || (n.i == 0 && !negative)) {
            out = static_cast<uint64_t>(n.i);
          } else {
            out = n.i;
          }
          return Read::kDone;
        case od::number_type::unsigned_integer: out = n.u; return Read::kDone;
        case od::number_type::floating_point_number: out = n.d; return Read::kDone;
      }
      return Read::kElsewhere;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.value.get_bool().get(b) != simdjson::SUCCESS) return Read::kElsewhere;
      out = b;
      return Read::kDone;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (v.value.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return Read::kElsewhere;
      out = nullptr;
      return Read::kDone;
    }
  }
  return Read::kElsewhere;
}

// Whether the `size` bytes at `p`, in the padded text, hold a backslash:
// a word at a time, as keys are short.
bool holdsBackslash(const char* p, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kBackslashes = kOnes * '\\';
  for (size_t at = 0; at < size; at += 8) {
    // Bytes equal to a backslash become zero; those past the end 0xff.
    uint64_t w = MemberTable::LoadWord(p + at) ^ kBackslashes;
    if (size - at < 8) w |= ~uint64_t{0} << ((size - at) * 8);
    if ((w - kOnes) & ~w & (kOnes * 0x80)) return true;
  }
  return false;
}

}  // namespace

std::string_view TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::null: return "null";
    case od::json_type::boolean: return "boolean";
    case od::json_type::string: return "text";
    case od::json_type::array: return "list";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
  }
  return "value";
}

std::optional<std::string_view> PlainKey(od::field& field) {
  // Stage one of the parse has matched every quote, so the scan ends
  // inside the key.
  const char* start = field.key().raw();
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;
  if (*end != '"') return std::nullopt;
  return std::string_view(start, static_cast<size_t>(end - start));
}

Read ReadKey(od::field& field, std::string_view& key) {
  // Nearly every key is written without escapes and is read in place.
  if (const auto plain = PlainKey(field)) {
    key = *plain;
    return Read::kDone;
  }
  return field.unescaped_key().get(key) == simdjson::SUCCESS ? Read::kDone : Read::kElsewhere;
}


Read SkipOnePass(OnePassValue& v) { return skip(v, 0); }

Read SkipFields(od::object& obj) { return skipFields(obj, 0); }

Read WrongType(OnePassValue& v, std::string_view want, const Place& where, Error& err) {
  if (SkipOnePass(v) != Read::kDone) return Read::kElsewhere;
  err = TypeError(where.Text(), want, TypeName(v.type));
  return Read::kFailed;
}


Read ReadOnePass(OnePassValue& v, bool& out, const Place& where, Error& err) {
  if (v.type != od::json_type::boolean) return WrongType(v, "boolean", where, err);
  return v.value.get_bool().get(out) == simdjson::SUCCESS ? Read::kDone : Read::kElsewhere;
}

Read ReadOnePass(OnePassValue& v, int64_t& out, const Place& where, Error& err) {
  if (v.type != od::json_type::number) return WrongType(v, "integer", where, err);
  Number n;
  if (readNumber(v, n) != Read::kDone) return Read::kElsewhere;
  switch (n.type) {
    case od::number_type::signed_integer: out = n.i; return Read::kDone;
    // simdjson types only integers above the signed range as unsigned.
    case od::number_type::unsigned_integer: err = IntegerRangeError(where.Text()); return Read::kFailed;
    case od::number_type::floating_point_number:
      err = TypeError(where.Text(), "integer", std::string_view("number"));
      return Read::kFailed;
  }
  return Read::kElsewhere;
}

Read ReadOnePass(OnePassValue& v, double& out, const Place& where, Error& err) {
  if (v.type != od::json_type::number) return WrongType(v, "number", where, err);
  Number n;
  if (readNumber(v, n) != Read::kDone) return Read::kElsewhere;
  switch (n.type) {
    case od::number_type::signed_integer: out = static_cast<double>(n.i); return Read::kDone;
    case od::number_type::unsigned_integer: out = static_cast<double>(n.u); return Read::kDone;
    case od::number_type::floating_point_number: out = n.d; return Read::kDone;
  }
  return Read::kElsewhere;
}

Read ReadOnePass(OnePassValue& v, json& out, const Place&, Error&) { return toJSON(v, out, 0); }

void MemberTable::add(std::string_view key, size_t offset, Reader read) {
  // Two members whose names differ only in case would break the rule that
  // a key names one member at most.
  if (count_ == kMaxMembers || key.size() > kMaxKeySize || Find(key) >= 0) {
    usable_ = false;
    return;
  }
  Member& m = members_[count_];
  m.key = key;
  m.offset = offset;
  m.read = read;
  char spelled[sizeof m.words] = {};
  std::memcpy(spelled, key.data(), key.size());
  std::memcpy(m.words, spelled, sizeof m.words);
  m.word_count = (key.size() + 7) / 8;
  for (size_t w = 0; w < std::size(m.masks); ++w) {
    const size_t bytes = key.size() > w * 8 ? std::min<size_t>(key.size() - w * 8, 8) : 0;
    m.masks[w] = bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * 8)) - 1;
  }
  // The words are compared as the bytes load on this machine.
  if constexpr (std::endian::native != std::endian::little) usable_ = false;
  by_size_[key.size()] |= uint32_t{1} << count_;
  ++count_;
}

int MemberTable::findFolded(std::string_view key, uint32_t candidates) const {
  for (; candidates; candidates &= candidates - 1) {
    const int i = std::countr_zero(candidates);
    if (base::EqualFold(members_[i].key, key)) return i;
  }
  return -1;
}

int MemberTable::Find(std::string_view key) const {
  if (key.size() > kMaxKeySize) return -1;
  for (uint32_t candidates = by_size_[key.size()]; candidates; candidates &= candidates - 1) {
    const int i = std::countr_zero(candidates);
    const std::string_view name = members_[i].key;
    if (std::memcmp(name.data(), key.data(), key.size()) == 0 || base::EqualFold(name, key)) return i;
  }
  return -1;
}

Read ReadRecord(OnePassValue& v, void* record, const MemberTable& table, const Place& where, Error& err) {
  if (v.type == od::json_type::null) return SkipOnePass(v);
  if (v.type != od::json_type::object) return WrongType(v, "object", where, err);
  od::object obj;
  if (v.value.get_object().get(obj) != simdjson::SUCCESS) return Read::kElsewhere;
  return ReadFields(obj, record, table, where, err);
}

Read ReadFields(od::object& obj, void* record, const MemberTable& table, const Place& where, Error& err) {
  if (!table.usable()) return Read::kElsewhere;
  uint32_t named = 0;
  // The member, in visitor order, whose error stands: the general decoder
  // reads the members in that order and stops at the first wrong one.
  int failed = -1;
  for (auto f : obj) {
    od::field field;
    if (std::move(f).get(field) != simdjson::SUCCESS) return Read::kElsewhere;
    OnePassValue v;
    if (!Meet(field.value(), v)) return Read::kElsewhere;
    // The key as written: from just past its opening quote to its closing
    // quote, the last quote before its value (only a colon and blanks lie
    // between them). Nearly every key is looked up so; one with escapes is
    // unescaped first.
    const char* key_start = field.key().raw();
    const char* key_end = v.raw.data() - 1;
    while (*key_end != '"') --key_end;
    const std::string_view written(key_start, static_cast<size_t>(key_end - key_start));
    int i = table.FindInText(written);
    if (i < 0 && t_may_hold_escapes && holdsBackslash(written.data(), written.size())) {
      std::string_view key;
      if (ReadKey(field, key) != Read::kDone) return Read::kElsewhere;
      i = table.Find(key);
    }
    if (i < 0) {
      if (SkipOnePass(v) != Read::kDone) return Read::kElsewhere;
      continue;
    }
    const uint32_t bit = uint32_t{1} << i;
    // Named twice: which value counts is the general decoder's to pick.
    if (named & bit) return Read::kElsewhere;
    named |= bit;
    // Null reads as absent, and behind a member that failed first nothing
    // more is read; either is still checked to be JSON.
    if (v.type == od::json_type::null || (failed >= 0 && i > failed)) {
      if (SkipOnePass(v) != Read::kDone) return Read::kElsewhere;
      continue;
    }
    const MemberTable::Member& m = table[static_cast<size_t>(i)];
    const Read r = m.read(v, static_cast<char*>(record) + m.offset, where.Member(m.key), err);
    if (r == Read::kElsewhere) return r;
    if (r == Read::kFailed) failed = i;
  }
  return failed >= 0 ? Read::kFailed : Read::kDone;
}

}  // namespace kv::azmon::dataquery::json
