#pragma once
// A gRPC message assembled from pieces without copying the large ones: short
// runs are gathered and copied once, and each large piece moves into a slice
// that owns it, freed when gRPC is done sending it. The bytes go out as they
// were appended.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/data/arrow_file.h"

namespace kv::sdk::backend {

class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  ~ReplyBuffer() { dropInPlace(); }

  // Pieces from this size on are handed over, not copied: below it, a copy
  // costs less than the two allocations of an owning slice.
  static constexpr size_t kOwnFrom = 1024;


  void Append(std::string_view bytes) { pending_.append(bytes); }
  void Append(std::string&& bytes);
  // A file's own bytes as above; each of its lent buffers goes out as it is,
  // in a slice that lets go of its holder once sent.
  void Append(data::ArrowFile&& file);
  // Moves everything appended into `out`; this buffer is empty afterwards.
  void Release(grpc::ByteBuffer* out);

 private:
  void flush();
  void add(grpc::Slice&& slice);
  grpc::Slice* inPlace() { return std::launder(reinterpret_cast<grpc::Slice*>(in_place_)); }
  void dropInPlace();

  std::string pending_;
  // The few slices of a usual answer (its head, a file or two, its tail)
  // stand in place, made only when added; past them, all go to more_.
  static constexpr size_t kInPlace = 4;
  alignas(grpc::Slice) unsigned char in_place_[kInPlace * sizeof(grpc::Slice)];
  size_t in_place_count_ = 0;
  std::vector<grpc::Slice> more_;
};

}  // namespace kv::sdk::backend
