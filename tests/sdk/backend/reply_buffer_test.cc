#include "sdk/backend/reply_buffer.h"

#include <gtest/gtest.h>

#include "tests/support/byte_buffer.h"

namespace kv::sdk::backend {
namespace {

// Pieces below, at and above the size from which they are handed over rather
// than copied, mixed with short runs: the bytes come out whole and in order,
// and the ones handed over outlive the strings they came from.
TEST(ReplyBuffer, KeepsEveryPieceInOrder) {
  const size_t own = ReplyBuffer::kOwnFrom;
  const std::vector<size_t> sizes = {0, 1, own - 1, own, own + 1, 300000, 7, own, 0, 2};
  std::string want;
  grpc::ByteBuffer bytes;
  {
    ReplyBuffer reply;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string head = "<" + std::to_string(i) + ">";
      reply.Append(head);
      std::string piece(sizes[i], static_cast<char>('a' + i));
      if (!piece.empty()) piece.front() = '[';
      want += head + piece;
      reply.Append(std::move(piece));
    }
    reply.Release(&bytes);
  }
  EXPECT_EQ(bytes.Length(), want.size());
  EXPECT_EQ(kv::test::Flatten(bytes), want);
}

TEST(ReplyBuffer, NothingAppendedIsAnEmptyMessage) {
  grpc::ByteBuffer bytes;
  ReplyBuffer().Release(&bytes);
  EXPECT_TRUE(bytes.Valid());
  EXPECT_EQ(bytes.Length(), 0u);
}

}  // namespace
}  // namespace kv::sdk::backend
