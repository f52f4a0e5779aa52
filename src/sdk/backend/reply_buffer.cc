#include "sdk/backend/reply_buffer.h"


namespace kv::sdk::backend {

void ReplyBuffer::Append(std::string&& bytes) {
  if (bytes.size() < kOwnFrom) {
    pending_.append(bytes);
    return;
  }
  flush();
  auto* held = new std::string(std::move(bytes));
  add(grpc::Slice(held->data(), held->size(), [](void* p) { delete static_cast<std::string*>(p); }, held));
}

void ReplyBuffer::Append(data::ArrowFile&& file) {
  if (file.Whole()) {
    Append(file.TakeWhole());
    return;
  }
  // Each lent column goes out as it is, in a slice holding its field. The
  // file's own bytes are held once, by a slice; its long runs (a column it
  // had to copy) go out as parts of that slice, its short ones are copied.
  auto* held = new data::ArrowFile(std::move(file));
  const std::string_view own_bytes = held->OwnBytes();
  grpc::Slice own(const_cast<char*>(own_bytes.data()), own_bytes.size(),
                  [](void* p) { delete static_cast<data::ArrowFile*>(p); }, held);
  held->Drain(
      [&](std::string_view run) {
        if (run.size() < kOwnFrom) {
          pending_.append(run);
          return;
        }
        flush();
        const auto at = static_cast<size_t>(run.data() - own_bytes.data());
        add(own.sub(at, at + run.size()));
      },
      [&](data::ArrowFile::Lent&& lent) {
        flush();
        auto* holder = new std::shared_ptr<const void>(std::move(lent.holder));
        add(grpc::Slice(const_cast<uint8_t*>(lent.data), lent.size,
                        [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, holder));
      });
}

void ReplyBuffer::add(grpc::Slice&& slice) {
  if (more_.empty() && in_place_count_ < kInPlace) {
    new (inPlace() + in_place_count_) grpc::Slice(std::move(slice));
    ++in_place_count_;
    return;
  }
  if (more_.empty()) {
    more_.reserve(2 * kInPlace);
    for (size_t i = 0; i < in_place_count_; ++i) more_.push_back(std::move(inPlace()[i]));
    dropInPlace();
  }
  more_.push_back(std::move(slice));
}

void ReplyBuffer::dropInPlace() {
  for (size_t i = 0; i < in_place_count_; ++i) inPlace()[i].~Slice();
  in_place_count_ = 0;
}

void ReplyBuffer::flush() {
  if (pending_.empty()) return;
  add(grpc::Slice(pending_.data(), pending_.size()));  // copies
  pending_.clear();
}

void ReplyBuffer::Release(grpc::ByteBuffer* out) {
  flush();
  const bool in_place = more_.empty();
  grpc::ByteBuffer bytes(in_place ? inPlace() : more_.data(), in_place ? in_place_count_ : more_.size());
  out->Swap(&bytes);
  dropInPlace();
  more_.clear();
}

}  // namespace kv::sdk::backend
