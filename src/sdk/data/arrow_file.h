#pragma once
// An Arrow file in pieces, in file order: runs of the writer's own bytes
// (metadata, padding, footer and every column buffer it copied), between
// which come the column buffers taken over from a consumed frame. A large
// frame so leaves the writer as its own memory plus a little metadata, never
// as a second copy of its columns.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/data/vector.h"

namespace kv::sdk::data {

class ArrowFile {
 public:
  // Buffers from this size on are taken over when the frame is consumed;
  // below it a copy costs less than handing a piece on.
  static constexpr size_t kTakeFrom = 1024;

  ArrowFile() = default;
  explicit ArrowFile(std::string whole) : own_(std::move(whole)) {}

  size_t Size() const;
  // Whether the file is one run of the writer's bytes (nothing taken over).
  bool Whole() const { return taken_.empty(); }
  // The bytes of a whole file, moved out; this file is left empty.
  std::string TakeWhole() { return std::move(own_); }
  // The bytes of the file as one string (a copy).
  std::string Flatten() const;

  // The writer's bytes, of which the runs Drain hands on are parts.
  std::string_view OwnBytes() const { return own_; }

  // Hands every piece on in order: each run of the writer's bytes, a view
  // valid for as long as this file, to `own(std::string_view)`; each taken
  // buffer, with its memory, to `taken(uint8_t* data, size_t size)`, and that
  // memory is freed with std::free by whoever receives it. The file keeps
  // only its own bytes afterwards.
  template <typename Own, typename Taken>
  void Drain(Own&& own, Taken&& taken) {
    size_t at = 0;
    for (size_t i = 0; i < taken_.size(); ++i) {
      if (own_ends_[i] > at) own(std::string_view(own_).substr(at, own_ends_[i] - at));
      at = own_ends_[i];
      const size_t n = taken_sizes_[i];
      taken(taken_[i].release(), n);
    }
    if (own_.size() > at) own(std::string_view(own_).substr(at));
    own_ends_.clear();
    taken_.clear();
    taken_sizes_.clear();
  }

 private:
  friend class ArrowFileBuilder;

  std::string own_;
  // taken_[i] comes after the own bytes up to own_ends_[i]; its first
  // taken_sizes_[i] bytes belong to the file.
  std::vector<size_t> own_ends_;
  std::vector<RawBuffer> taken_;
  std::vector<size_t> taken_sizes_;
};

}  // namespace kv::sdk::data
