#include "azuremonitor/types/query_params.h"

#include <algorithm>
#include <string_view>

#include "azuremonitor/types/byte_set.h"
#include "base/url_values.h"

namespace kv::azmon::types {

QueryParams::QueryParams(std::initializer_list<Param> params) {
  params_.reserve(params.size());
  for (const auto& [name, value] : params) Add(name, value);
}

// Names compare as std::string does (byte by byte, unsigned), the order in
// which a std::map of them lists its keys.
std::vector<QueryParams::Param>::const_iterator QueryParams::lowerBound(std::string_view name) const {
  return std::lower_bound(params_.begin(), params_.end(), name,
                          [](const Param& p, std::string_view n) { return std::string_view(p.first) < n; });
}

std::vector<QueryParams::Param>::const_iterator QueryParams::upperBound(std::string_view name) const {
  return std::upper_bound(params_.begin(), params_.end(), name,
                          [](std::string_view n, const Param& p) { return n < std::string_view(p.first); });
}

namespace {

// The bytes that query escaping keeps.
constexpr ByteSet kKept = ByteSet::AlphanumericAnd("-_.~");

// Most names and many values need no escape: they are copied as they are.
void appendEscaped(std::string& out, std::string_view s) {
  if (kKept.AllOf(s)) {
    out.append(s);
  } else {
    base::AppendQueryEscaped(out, s);
  }
}

void appendPair(std::string& out, const QueryParams::Param& p) {
  appendEscaped(out, p.first);
  out.push_back('=');
  appendEscaped(out, p.second);
}

}  // namespace

void QueryParams::Reserve(size_t n) {
  params_.reserve(n);
  // A request's pairs encode to some 40 bytes each.
  encoded_.reserve(40 * n);
}

void QueryParams::Add(std::string_view name, std::string value) {
  // Names added in order (as a request's are) go straight to the end.
  if (params_.empty() || !(name < std::string_view(params_.back().first))) {
    params_.emplace_back(std::string(name), std::move(value));
    if (params_.size() > 1) encoded_.push_back('&');
    appendPair(encoded_, params_.back());
    return;
  }
  const auto at = params_.begin() + (upperBound(name) - params_.cbegin());
  const bool first = at == params_.begin();
  const auto added = params_.emplace(at, std::string(name), std::move(value));
  if (!first) {
    reencode();
    return;
  }
  // A new first pair (as "$filter" is): written after the others, copied
  // to the front, and cut from the end.
  const size_t rest = encoded_.size();
  appendPair(encoded_, *added);
  encoded_.push_back('&');
  const size_t head = encoded_.size() - rest;
  encoded_.insert(0, encoded_, rest, head);
  encoded_.resize(rest + head);
}

void QueryParams::reencode() {
  encoded_.clear();
  for (size_t i = 0; i < params_.size(); ++i) {
    if (i > 0) encoded_.push_back('&');
    appendPair(encoded_, params_[i]);
  }
}

void QueryParams::Set(std::string_view name, std::string value) {
  Erase(name);
  Add(name, std::move(value));
}

void QueryParams::Erase(std::string_view name) {
  const auto from = params_.begin() + (lowerBound(name) - params_.cbegin());
  const auto to = params_.begin() + (upperBound(name) - params_.cbegin());
  if (from == to) return;
  params_.erase(from, to);
  reencode();
}

bool QueryParams::Has(std::string_view name) const {
  const auto it = lowerBound(name);
  return it != params_.end() && it->first == name;
}

std::string_view QueryParams::Get(std::string_view name) const {
  // A request has a handful of pairs: a scan that compares sizes first is
  // quicker than the search, and meets a name's first value first.
  for (const auto& [n, v] : params_) {
    if (n.size() == name.size() && n == name) return v;
  }
  return {};
}

std::vector<std::string> QueryParams::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto it = lowerBound(name); it != params_.end() && it->first == name; ++it) out.push_back(it->second);
  return out;
}

std::string QueryParams::Encode() const { return encoded_; }

}  // namespace kv::azmon::types
