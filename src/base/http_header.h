#pragma once
// HTTP header maps keyed by canonical names ("content-type" -> "Content-Type").
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::base {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-case, the rest lower-case. A name holding a space or
// another byte not allowed in a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The values of one header, in the order they were added. Nearly every
// header has one: the first value is kept in place, the others in a list.
class HeaderValues {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const HeaderValues* v, size_t i) : v_(v), i_(i) {}
    reference operator*() const { return (*v_)[i_]; }
    pointer operator->() const { return &(*v_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const HeaderValues* v_ = nullptr;
    size_t i_ = 0;
  };

  HeaderValues() = default;
  HeaderValues(std::initializer_list<std::string> values) {
    for (const auto& v : values) push_back(v);
  }
  explicit HeaderValues(const std::vector<std::string>& values) {
    for (const auto& v : values) push_back(v);
  }

  size_t size() const { return has_first_ ? 1 + rest_.size() : 0; }
  bool empty() const { return !has_first_; }
  const std::string& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  const std::string& front() const { return first_; }
  const std::string& back() const { return rest_.empty() ? first_ : rest_.back(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(std::string v) {
    if (!has_first_) {
      first_ = std::move(v);
      has_first_ = true;
    } else {
      rest_.push_back(std::move(v));
    }
  }
  void clear() {
    first_.clear();
    rest_.clear();
    has_first_ = false;
  }

  std::vector<std::string> vector() const { return std::vector<std::string>(begin(), end()); }
  operator std::vector<std::string>() const { return vector(); }

  friend bool operator==(const HeaderValues& a, const HeaderValues& b) {
    return a.has_first_ == b.has_first_ && a.first_ == b.first_ && a.rest_ == b.rest_;
  }
  friend bool operator==(const HeaderValues& a, const std::vector<std::string>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::string first_;
  std::vector<std::string> rest_;
  bool has_first_ = false;
};

// Iterates in the order of the names, as a sorted map would. The entries sit
// in one vector: a request or an answer carries a handful of headers, and a
// node per header cost an allocation each.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  using Entry = std::pair<std::string, HeaderValues>;

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;
  // From a map keyed by canonical names, as map() gives it.
  explicit Header(const Map& map);

  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  const HeaderValues* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // A copy as a map, for callers that keep headers in one.
  Map map() const;
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Header& a, const Header& b) { return a.entries_ == b.entries_; }

 private:
  // The entry of the canonical form of `name`, or where it would go.
  std::vector<Entry>::iterator place(std::string_view name, bool* found);
  std::vector<Entry>::const_iterator find(std::string_view name) const;
  std::vector<Entry>::iterator add(std::string_view name);

  std::vector<Entry> entries_;
};

}  // namespace kv::base
