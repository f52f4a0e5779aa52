#pragma once
// The URL query parameters of a metrics request. They are held as one list of
// name/value pairs kept in name order, so that a request's handful of
// parameters costs one allocation rather than a tree node and a value list
// each. Encoded, they read as base::EncodeQuery writes the same parameters.
// The encoded text is kept up to date as pairs are added, so that a request
// escapes its parameters once however often they are encoded.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::azmon::types {

class QueryParams {
 public:
  using Param = std::pair<std::string, std::string>;

  QueryParams() = default;
  // The pairs in the order given; a name given twice has both values.
  QueryParams(std::initializer_list<Param> params);

  // Adds a value after any the name has.
  void Add(std::string_view name, std::string value);
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string value);
  void Erase(std::string_view name);
  bool Has(std::string_view name) const;
  // The name's first value; empty when it has none.
  std::string_view Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // "a=1&b=x+y": names ascending, each name's values in order, both escaped
  // with base::QueryEscape.
  std::string Encode() const;
  // Appends Encode() to `out`.
  void AppendEncoded(std::string& out) const { out.append(encoded_); }
  // The size of Encode().
  size_t EncodedSize() const { return encoded_.size(); }

  // The pairs, names ascending.
  const std::vector<Param>& Pairs() const { return params_; }
  // Room for `n` pairs and for their encoded text.
  void Reserve(size_t n);

  bool operator==(const QueryParams& other) const { return params_ == other.params_; }

 private:
  // The first pair whose name is not before `name`.
  std::vector<Param>::const_iterator lowerBound(std::string_view name) const;
  std::vector<Param>::const_iterator upperBound(std::string_view name) const;

  // Encodes every pair again, after a change other than an added first or
  // last pair.
  void reencode();

  std::vector<Param> params_;
  std::string encoded_;  // Encode() of params_
};

}  // namespace kv::azmon::types
