#include "base/http_header.h"

#include <algorithm>
#include <array>

namespace kv::base {

namespace {

// Per byte: 0 for a byte outside a token (RFC 9110: letters, digits and
// !#$%&'*+-.^_`|~), else the byte itself with a letter in upper case
// (`upper`) or in lower case (`lower`).
struct TokenTables {
  std::array<char, 256> upper{};
  std::array<char, 256> lower{};
};
constexpr TokenTables kToken = [] {
  TokenTables t;
  const auto set = [&t](int c, int up, int low) {
    t.upper[c] = static_cast<char>(up);
    t.lower[c] = static_cast<char>(low);
  };
  for (int c = 'a'; c <= 'z'; ++c) set(c, c - 'a' + 'A', c);
  for (int c = 'A'; c <= 'Z'; ++c) set(c, c, c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) set(c, c, c);
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) set(c, c, c);
  return t;
}();

// Writes the canonical form of `name` to `out`, which has room for it, in
// one pass: a name that turns out to hold a byte outside a token is copied
// as it is.
void canonicalInto(std::string_view name, char* out) {
  const char* const data = name.data();
  const size_t size = name.size();
  // The table of the next byte: upper case first and after a hyphen.
  const char* table = kToken.upper.data();
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const char o = table[c];
    if (o == 0) {
      std::copy(data, data + size, out);
      return;
    }
    out[i] = o;
    table = c == '-' ? kToken.upper.data() : kToken.lower.data();
  }
}

bool isToken(std::string_view name) {
  for (const char c : name) {
    if (kToken.upper[static_cast<unsigned char>(c)] == 0) return false;
  }
  return true;
}

// Whether `name` has the canonical form `key` (a name as the header keeps
// it), without working that form out: the same bytes, or, for a name made
// of token bytes only, the same letters in other cases.
bool namesKey(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  if (name == key) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto a = static_cast<unsigned char>(name[i]);
    const auto b = static_cast<unsigned char>(key[i]);
    if (a != b && kToken.lower[a] != kToken.lower[b]) return false;
  }
  // Letters differ only in case, so both are tokens or neither is; a name
  // outside a token is kept as it came.
  return isToken(name);
}

// The canonical form of a name, in a buffer of its own for short names so
// that a lookup allocates nothing.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) {
    if (name.size() <= sizeof(small_)) {
      canonicalInto(name, small_);
      view_ = std::string_view(small_, name.size());
    } else {
      long_ = CanonicalHeaderKey(name);
      view_ = long_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string long_;
  std::string_view view_;
};

// Room reserved on the first header: most requests and answers fit.
constexpr size_t kTypicalHeaders = 8;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  canonicalInto(name, out.data());
  return out;
}

Header::Header(const Map& map) {
  entries_.reserve(map.size());
  for (const auto& [name, values] : map) entries_.emplace_back(name, HeaderValues(values));
}

Header::Header(const Header& other) { *this = other; }

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  // A copy is mostly made to add to it (a request on its way through the
  // middlewares): it gets the room of a first header, not just its size.
  if (!other.entries_.empty() && entries_.capacity() < kTypicalHeaders) {
    entries_.reserve(std::max(other.entries_.size(), kTypicalHeaders));
  }
  entries_ = other.entries_;
  return *this;
}

Header::Map Header::map() const {
  Map out;
  for (const auto& [name, values] : entries_) out.emplace_hint(out.end(), name, values.vector());
  return out;
}

std::vector<Header::Entry>::iterator Header::place(std::string_view key, bool* found) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  *found = it != entries_.end() && it->first == key;
  return it;
}

std::vector<Header::Entry>::const_iterator Header::find(std::string_view name) const {
  // A header holds a handful of entries, and callers nearly always name
  // them in their canonical form: a look at each is cheaper than working
  // out the form and searching by it.
  return std::find_if(entries_.begin(), entries_.end(), [name](const Entry& e) { return namesKey(name, e.first); });
}

std::vector<Header::Entry>::iterator Header::add(std::string_view name) {
  if (auto it = find(name); it != entries_.end()) return entries_.begin() + (it - entries_.cbegin());
  const CanonicalName key(name);
  bool found = false;
  auto it = place(key.view(), &found);
  if (found) return it;
  if (entries_.capacity() == 0) {
    const auto at = it - entries_.begin();
    entries_.reserve(kTypicalHeaders);
    it = entries_.begin() + at;
  }
  return entries_.emplace(it, std::string(key.view()), HeaderValues());
}

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const HeaderValues* Header::Values(std::string_view name) const {
  auto it = find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = add(name)->second;
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) { add(name)->second.push_back(std::move(value)); }

void Header::Del(std::string_view name) {
  auto it = find(name);
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace kv::base
