/*
 * Measures an Arrow file and joins its own runs and lent buffers, in file order, into one string.
 */
#include "sdk/data/arrow_file.h"

namespace kv::sdk::data {

size_t ArrowFile::Size() const {
  size_t n = own_.size();
  for (const Lent& l : lent_) n += l.size;
  return n;
}

std::string ArrowFile::Flatten() const {
  std::string out;
  out.reserve(Size());
  size_t at = 0;
  for (size_t i = 0; i < lent_.size(); ++i) {
    // Ends are positions in own_, not lengths: ends 8 and 20 append bytes 0-7, then 8-19.
    out.append(own_, at, own_ends_[i] - at);
    at = own_ends_[i];
    out.append(reinterpret_cast<const char*>(lent_[i].data), lent_[i].size);
  }
  // With nothing lent, this copies all of own_.
  out.append(own_, at);
  return out;
}

}  // namespace kv::sdk::data
