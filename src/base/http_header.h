#pragma once
// HTTP header maps keyed by canonical names ("content-type" -> "Content-Type").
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

// Iterates in the order of the names, as a sorted map would. The entries sit
// in one vector: a request or an answer carries a handful of headers, and a
// node per header cost an allocation each.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  using Entry = std::pair<std::string, std::vector<std::string>>;

  Header() = default;
  // From a map keyed by canonical names, as map() gives it.
  explicit Header(const Map& map);

  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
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
