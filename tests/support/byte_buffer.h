#pragma once
// The bytes of a gRPC message as one string, as the peer would read them.
#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <vector>

namespace kv::test {

inline std::string Flatten(grpc::ByteBuffer& bytes) {
  std::vector<grpc::Slice> slices;
  if (!bytes.Dump(&slices).ok()) return {};
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace kv::test
