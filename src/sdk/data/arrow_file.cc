#include "sdk/data/arrow_file.h"

namespace kv::sdk::data {

size_t ArrowFile::Size() const {
  size_t n = own_.size();
  for (size_t s : taken_sizes_) n += s;
  return n;
}

std::string ArrowFile::Flatten() const {
  std::string out;
  out.reserve(Size());
  size_t at = 0;
  for (size_t i = 0; i < taken_.size(); ++i) {
    out.append(own_, at, own_ends_[i] - at);
    at = own_ends_[i];
    out.append(reinterpret_cast<const char*>(taken_[i].data()), taken_sizes_[i]);
  }
  out.append(own_, at);
  return out;
}

}  // namespace kv::sdk::data
