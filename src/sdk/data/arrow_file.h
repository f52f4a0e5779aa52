#pragma once
// An Arrow file in pieces, in file order: runs of the writer's own bytes
// (metadata, padding, footer and every column buffer it copied), between
// which come column buffers lent by the fields of a consumed frame, each with
// a hold on its field that keeps the memory alive. A large frame so leaves
// the writer as its own memory plus a little metadata, never as a second copy
// of its columns.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sdk::data {

class ArrowFile {
 public:
  // Buffers from this size on are lent when the frame is consumed; below it
  // a copy costs less than handing a piece on.
  static constexpr size_t kLendFrom = 1024;

  ArrowFile() = default;
  explicit ArrowFile(std::string whole) : own_(std::move(whole)) {}

  size_t Size() const;
  // Whether the file is one run of the writer's bytes (nothing lent).
  bool Whole() const { return lent_.empty(); }
  // The bytes of a whole file, moved out; this file is left empty.
  std::string TakeWhole() { return std::move(own_); }
  // The bytes of the file as one string (a copy).
  std::string Flatten() const;
  // The writer's bytes, of which the runs Drain hands on are parts.
  std::string_view OwnBytes() const { return own_; }

  // One lent buffer: its bytes stay as they are for as long as `holder` is held.
  struct Lent {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> holder;
  };

  // Hands every piece on in order: each run of the writer's bytes, a view
  // valid for as long as this file, to `own(std::string_view)`; each lent
  // buffer, with its hold, to `lent(Lent&&)`. The file keeps only its own
  // bytes afterwards.
  template <typename Own, typename LentTo>
  void Drain(Own&& own, LentTo&& lent) {
    size_t at = 0;
    for (size_t i = 0; i < lent_.size(); ++i) {
      if (own_ends_[i] > at) own(std::string_view(own_).substr(at, own_ends_[i] - at));
      at = own_ends_[i];
      lent(std::move(lent_[i]));
    }
    if (own_.size() > at) own(std::string_view(own_).substr(at));
    own_ends_.clear();
    lent_.clear();
  }

 private:
  friend class ArrowFileBuilder;

  std::string own_;
  // lent_[i] comes after the own bytes up to own_ends_[i].
  std::vector<size_t> own_ends_;
  std::vector<Lent> lent_;
};

}  // namespace kv::sdk::data
