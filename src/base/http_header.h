#pragma once
// HTTP header maps keyed by canonical names ("content-type" -> "Content-Type").
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::base {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-case, the rest lower-case. A name holding a space or
// another byte not allowed in a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return map_.empty(); }

  const Map& map() const { return map_; }
  Map& map() { return map_; }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace kv::base
