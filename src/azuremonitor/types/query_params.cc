#include "azuremonitor/types/query_params.h"

#include <algorithm>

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

void QueryParams::Add(std::string_view name, std::string value) {
  // Names added in order (as a request's are) go straight to the end.
  if (params_.empty() || !(name < std::string_view(params_.back().first))) {
    params_.emplace_back(std::string(name), std::move(value));
    return;
  }
  const auto at = params_.begin() + (upperBound(name) - params_.cbegin());
  params_.emplace(at, std::string(name), std::move(value));
}

void QueryParams::Set(std::string_view name, std::string value) {
  Erase(name);
  Add(name, std::move(value));
}

void QueryParams::Erase(std::string_view name) {
  const auto from = params_.begin() + (lowerBound(name) - params_.cbegin());
  const auto to = params_.begin() + (upperBound(name) - params_.cbegin());
  params_.erase(from, to);
}

bool QueryParams::Has(std::string_view name) const {
  const auto it = lowerBound(name);
  return it != params_.end() && it->first == name;
}

std::string_view QueryParams::Get(std::string_view name) const {
  const auto it = lowerBound(name);
  return it != params_.end() && it->first == name ? std::string_view(it->second) : std::string_view();
}

std::vector<std::string> QueryParams::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto it = lowerBound(name); it != params_.end() && it->first == name; ++it) out.push_back(it->second);
  return out;
}

size_t QueryParams::EncodedSizeBound() const {
  size_t size = 0;
  for (const auto& [name, value] : params_) size += 3 * (name.size() + value.size()) + 2;
  return size;
}

std::string QueryParams::Encode() const {
  std::string out;
  out.reserve(EncodedSizeBound());  // room for every byte escaped: no regrowth while escaping
  AppendEncoded(out);
  return out;
}

void QueryParams::AppendEncoded(std::string& out) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (i > 0) out.push_back('&');
    base::AppendQueryEscaped(out, params_[i].first);
    out.push_back('=');
    base::AppendQueryEscaped(out, params_[i].second);
  }
}

}  // namespace kv::azmon::types
