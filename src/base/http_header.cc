#include "base/http_header.h"

#include <algorithm>
#include <array>

namespace kv::base {

namespace {

// The bytes of a token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Writes the canonical form of `name` to `out`, which has room for it, in
// one pass: a name that turns out to hold a byte outside a token is copied
// as it is.
void canonicalInto(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!kTokenBytes[static_cast<unsigned char>(c)]) {
      std::copy(name.begin(), name.end(), out);
      return;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[i] = c;
    upper = c == '-';
  }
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
  const CanonicalName key(name);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key.view(),
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  return it != entries_.end() && it->first == key.view() ? it : entries_.end();
}

std::vector<Header::Entry>::iterator Header::add(std::string_view name) {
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
