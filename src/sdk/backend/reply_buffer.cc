#include "sdk/backend/reply_buffer.h"

#include <cstdlib>

namespace kv::sdk::backend {

void ReplyBuffer::Append(std::string&& bytes) {
  if (bytes.size() < kOwnFrom) {
    pending_.append(bytes);
    return;
  }
  flush();
  auto* held = new std::string(std::move(bytes));
  slices_.emplace_back(held->data(), held->size(), [](void* p) { delete static_cast<std::string*>(p); }, held);
}

void ReplyBuffer::Append(data::ArrowFile&& file) {
  if (file.Whole()) {
    Append(file.TakeWhole());
    return;
  }
  file.Drain([&](std::string_view own) { pending_.append(own); },
             [&](uint8_t* data, size_t size) {
               flush();
               slices_.emplace_back(data, size, [](void* p) { std::free(p); });
             });
}

void ReplyBuffer::flush() {
  if (pending_.empty()) return;
  slices_.emplace_back(pending_.data(), pending_.size());  // copies
  pending_.clear();
}

void ReplyBuffer::Release(grpc::ByteBuffer* out) {
  flush();
  grpc::ByteBuffer bytes(slices_.data(), slices_.size());
  out->Swap(&bytes);
  slices_.clear();
}

}  // namespace kv::sdk::backend
