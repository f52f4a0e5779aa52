#include "sdk/backend/reply_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sdk/data/arrow_writer.h"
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

// A consumed file between short runs: its lent column goes out as the
// column's own memory, the column it had to copy (held elsewhere) as a part
// of the file's bytes, and every byte outlives the frame, the file and the
// other holder.
TEST(ReplyBuffer, ArrowFilePiecesOutliveTheirFrame) {
  std::vector<double> values(4000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) / 3;
  auto shared = data::NewField("shared", std::nullopt, values);
  std::vector<double> own_values(values.rbegin(), values.rend());
  auto frame = data::NewFrame("f", shared, data::NewField("own", data::Labels{{"k", "v"}}, own_values));
  const std::string file_bytes = data::MarshalArrow(*frame).value();
  const void* own_column = frame->Fields[1]->Values().data();

  grpc::ByteBuffer bytes;
  {
    auto file = data::MarshalArrowConsuming(std::move(frame));
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_FALSE(file->Whole());
    ReplyBuffer reply;
    reply.Append(std::string_view("<head>"));
    reply.Append(std::move(*file));
    reply.Append(std::string_view("<tail>"));
    reply.Release(&bytes);
    shared.reset();
  }
  EXPECT_EQ(kv::test::Flatten(bytes), "<head>" + file_bytes + "<tail>");
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(bytes.Dump(&slices).ok());
  EXPECT_TRUE(std::any_of(slices.begin(), slices.end(), [&](const grpc::Slice& s) { return s.begin() == own_column; }));
  // The file's bytes up to the lent column, the copied column among them,
  // are not copied again: they are a slice of their own, not gathered with
  // the short runs before them.
  EXPECT_TRUE(std::any_of(slices.begin(), slices.end(), [&](const grpc::Slice& s) {
    return s.size() >= values.size() * sizeof(double) && std::memcmp(s.begin(), "ARROW1", 6) == 0;
  }));
}

TEST(ReplyBuffer, NothingAppendedIsAnEmptyMessage) {
  grpc::ByteBuffer bytes;
  ReplyBuffer().Release(&bytes);
  EXPECT_TRUE(bytes.Valid());
  EXPECT_EQ(bytes.Length(), 0u);
}

}  // namespace
}  // namespace kv::sdk::backend
