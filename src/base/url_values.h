#pragma once
// Query strings and form bodies (application/x-www-form-urlencoded).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::base {

// Escapes text for a query component: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Appends QueryEscape(s) to `out`.
void AppendQueryEscaped(std::string& out, std::string_view s);
// Appends `s` to `out` escaped as QueryEscape does, except that a blank is
// "%20": only letters, digits and "-_.~" stay.
void AppendPercentEscaped(std::string& out, std::string_view s);
// Escapes text for one path segment: letters, digits, "-_.~" and "$&+:=@"
// stay, every other byte (including "/" and a blank) becomes %XX.
std::string PathEscape(std::string_view s);
// One path segment made of outside text (an ID, a name): as PathEscape, and
// a lone "." or ".." is written "%2E" / "%2E%2E", so the text can neither add
// segments nor climb out of its own.
std::string PathSegment(std::string_view s);
// Escapes a whole path: as PathEscape, but "/", ";" and "," stay.
std::string EscapePath(std::string_view s);
// Reverses QueryEscape ("+" is a blank); a malformed escape is kept as is.
std::string QueryUnescape(std::string_view s);

// "name=value" pairs joined by "&": names ascending, each name's values in
// their order, both escaped with QueryEscape.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& params);

// Fields with several values per key, written in ascending key order.
class URLValues {
 public:
  void Add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }
  void Set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.contains(key); }
  // "a=1&b=x+y": keys ascending, values in insertion order.
  std::string Encode() const { return EncodeQuery(values_); }
  const std::map<std::string, std::vector<std::string>>& map() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// The pairs of a query string or form body, in order, decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text);

}  // namespace kv::base
