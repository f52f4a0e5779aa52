#pragma once
// A gRPC message assembled from pieces without copying the large ones: short
// runs are gathered and copied once, and each large piece moves into a slice
// that owns it, freed when gRPC is done sending it. The bytes go out as they
// were appended.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/data/arrow_file.h"

namespace kv::sdk::backend {

class ReplyBuffer {
 public:
  // Pieces from this size on are handed over, not copied: below it, a copy
  // costs less than the two allocations of an owning slice.
  static constexpr size_t kOwnFrom = 1024;

  // Room for the few slices of a usual answer.
  ReplyBuffer() { slices_.reserve(4); }

  void Append(std::string_view bytes) { pending_.append(bytes); }
  void Append(std::string&& bytes);
  // A file's own bytes as above; each of its lent buffers goes out as it is,
  // in a slice that lets go of its holder once sent.
  void Append(data::ArrowFile&& file);
  // Moves everything appended into `out`; this buffer is empty afterwards.
  void Release(grpc::ByteBuffer* out);

 private:
  void flush();

  std::string pending_;
  std::vector<grpc::Slice> slices_;
};

}  // namespace kv::sdk::backend
