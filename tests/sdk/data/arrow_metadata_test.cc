// The Arrow metadata writer lays out its flatbuffers by hand; flatbuffers'
// own builder, given the same tables in the same order, is the reference it
// must match byte for byte over generated frames.
#include "sdk/data/arrow_metadata.h"

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <random>

#include "arrow_format_generated.h"

namespace kv::sdk::data {
namespace {

namespace fb = kv::arrowfb;
using FBB = flatbuffers::FlatBufferBuilder;
using Writer = ArrowMetadataWriter;

std::string footerOf(const Writer& w) {
  EXPECT_EQ(w.FooterHead().size() + w.FooterTail().size(), w.FooterSize());
  return std::string(w.FooterHead()) + std::string(w.FooterTail());
}

std::string bytesOf(const FBB& b) {
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

flatbuffers::Offset<fb::KeyValue> keyValue(FBB& b, std::string_view k, std::string_view v) {
  auto key = b.CreateString(k.data(), k.size());
  auto value = b.CreateString(v.data(), v.size());
  return fb::CreateKeyValue(b, key, value);
}

std::pair<fb::Type, flatbuffers::Offset<void>> arrowType(FBB& b, FieldType t) {
  auto integer = [&](int bits, bool is_signed) {
    return std::pair{fb::Type_Int, fb::CreateInt(b, bits, is_signed).Union()};
  };
  switch (NonNullableType(t)) {
    case FieldType::kInt8: return integer(8, true);
    case FieldType::kInt16: return integer(16, true);
    case FieldType::kInt32: return integer(32, true);
    case FieldType::kInt64: return integer(64, true);
    case FieldType::kUint8: return integer(8, false);
    case FieldType::kUint16: return integer(16, false);
    case FieldType::kUint32: return integer(32, false);
    case FieldType::kUint64: return integer(64, false);
    case FieldType::kEnum: return integer(16, false);
    case FieldType::kFloat32:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_SINGLE).Union()};
    case FieldType::kFloat64:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union()};
    case FieldType::kString: return {fb::Type_Utf8, fb::CreateUtf8(b).Union()};
    case FieldType::kJSON: return {fb::Type_Binary, fb::CreateBinary(b).Union()};
    case FieldType::kBool: return {fb::Type_Bool, fb::CreateBool(b).Union()};
    default: return {fb::Type_Timestamp, fb::CreateTimestamp(b, fb::TimeUnit_NANOSECOND).Union()};
  }
}

// The three flatbuffers as the general builder makes them.
struct Reference {
  std::string schema, batch, footer;
};

Reference build(const Frame& frame, const std::string* meta, const std::vector<FieldMetaTexts>& texts, int64_t rows,
                const std::vector<Writer::Node>& nodes, const std::vector<Writer::Buffer>& buffers,
                int64_t body_length, const Writer::Block* block) {
  Reference out;
  FBB b(1024);
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  std::array<flatbuffers::Offset<fb::KeyValue>, 3> kvs;
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const Field& f = *frame.Fields[i];
    size_t n = 0;
    if (f.Config) kvs[n++] = keyValue(b, "config", texts[i].config);
    if (f.Labels) kvs[n++] = keyValue(b, "labels", texts[i].labels);
    kvs[n++] = keyValue(b, "tstype", TypeClassString(f.Type()));
    auto md = b.CreateVector(kvs.data(), n);
    auto name = b.CreateString(f.Name.data(), f.Name.size());
    auto [type_type, type] = arrowType(b, f.Type());
    auto children = b.CreateVector(static_cast<const flatbuffers::Offset<fb::Field>*>(nullptr), 0);
    fields.push_back(fb::CreateField(b, name, f.Nullable(), type_type, type, 0, children, md));
  }
  auto fields_vec = b.CreateVector(fields.data(), fields.size());
  size_t n = 0;
  if (meta) kvs[n++] = keyValue(b, "meta", *meta);
  kvs[n++] = keyValue(b, "name", frame.Name);
  kvs[n++] = keyValue(b, "refId", frame.RefID);
  auto md = b.CreateVector(kvs.data(), n);
  auto schema = fb::CreateSchema(b, fb::Endianness_Little, fields_vec, md);
  const size_t schema_size = b.GetSize();
  const size_t schema_align = b.GetBufferMinAlignment();
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_Schema, schema.Union(), 0));
  out.schema = bytesOf(b);

  FBB batch(512);
  std::vector<fb::FieldNode> fb_nodes;
  for (const auto& node : nodes) fb_nodes.emplace_back(node.length, node.null_count);
  std::vector<fb::Buffer> fb_buffers;
  for (const auto& buf : buffers) fb_buffers.emplace_back(buf.offset, buf.length);
  auto nodes_vec = batch.CreateVectorOfStructs(fb_nodes.data(), fb_nodes.size());
  auto buffers_vec = batch.CreateVectorOfStructs(fb_buffers.data(), fb_buffers.size());
  auto rb = fb::CreateRecordBatch(batch, rows, nodes_vec, buffers_vec);
  batch.Finish(fb::CreateMessage(batch, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch, rb.Union(), body_length));
  out.batch = bytesOf(batch);

  FBB footer(1024);
  const fb::Block fb_block = block ? fb::Block(block->offset, block->meta_data_length, block->body_length) : fb::Block();
  footer.PushBytes(b.GetBufferPointer() + b.GetSize() - schema_size, schema_size);
  footer.TrackMinAlign(schema_align);
  auto dicts = footer.CreateVectorOfStructs(static_cast<const fb::Block*>(nullptr), 0);
  auto batches = footer.CreateVectorOfStructs(&fb_block, block ? 1 : 0);
  footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion_V5, schema, dicts, batches));
  out.footer = bytesOf(footer);
  return out;
}

// Texts with what a flatbuffer string must carry as it is: quotes,
// backslashes, control bytes, a zero byte, UTF-8 and invalid bytes, and
// every length across the alignment steps.
std::string text(std::mt19937_64& rng, size_t max_len) {
  static constexpr std::string_view kPieces[] = {"a", "Z", "\"", "\\", "\n", std::string_view("\0", 1), "\x01",
                                                 "é", "日本", "\xff", "{", "}", " ", "<&>"};
  const size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
  std::string out;
  while (out.size() < len) out.append(kPieces[rng() % std::size(kPieces)]);
  return out;
}

struct Generated {
  Frame frame;
  std::optional<std::string> meta;
  std::vector<FieldMetaTexts> texts;
  int64_t rows = 0;
  std::vector<Writer::Node> nodes;
  std::vector<Writer::Buffer> buffers;
  int64_t body_length = 0;
  std::optional<Writer::Block> block;
};

// A frame of up to `max_fields` fields of every type, each nullable or not,
// with or without labels and config, and texts up to `max_text` bytes long.
Generated generate(std::mt19937_64& rng, size_t max_fields, size_t max_text) {
  Generated g;
  g.frame.Name = text(rng, 12);
  g.frame.RefID = text(rng, 4);
  if (rng() % 2) g.meta = text(rng, max_text);
  const size_t n = std::uniform_int_distribution<size_t>(0, max_fields)(rng);
  for (size_t i = 0; i < n; ++i) {
    auto f = NewFieldFromFieldType(static_cast<FieldType>(1 + rng() % kFieldTypeCount), 0);
    f->Name = text(rng, 10);
    FieldMetaTexts t;
    if (rng() % 2) {
      f->Labels = Labels{{"k", "v"}};
      t.labels = text(rng, max_text);
    }
    if (rng() % 2) {
      f->SetConfig(FieldConfig{});
      t.config = text(rng, max_text);
    }
    g.frame.Fields.push_back(std::move(f));
    g.texts.push_back(std::move(t));
  }
  if (rng() % 4 != 0) {
    std::uniform_int_distribution<int64_t> any(0, int64_t{1} << 40);
    g.rows = any(rng) % 5 == 0 ? 1 : any(rng);
    for (size_t i = 0; i < n; ++i) {
      g.nodes.push_back({g.rows, any(rng) % (g.rows + 1)});
      for (int k = 0; k < 2 + static_cast<int>(rng() % 2); ++k) g.buffers.push_back({any(rng), any(rng)});
    }
    g.body_length = any(rng);
    g.block = Writer::Block{any(rng), static_cast<int32_t>(rng() >> 40), g.body_length};
  }
  return g;
}

// One writer across all frames, as the file writer's pool keeps it: nothing
// of one frame may leak into the next.
TEST(ArrowMetadataWriter, LaysOutTheBytesOfTheFlatbuffersBuilder) {
  const struct {
    const char* name;
    size_t frames, max_fields, max_text;
  } shapes[] = {
      {"small frames", 400, 4, 40},
      {"many columns", 20, 300, 24},
      {"long texts", 20, 3, 70 << 10},  // past the room the writer starts with, and the room it keeps
  };
  std::mt19937_64 rng(20250103);
  Writer w;
  for (const auto& shape : shapes) {
    for (size_t i = 0; i < shape.frames; ++i) {
      SCOPED_TRACE(std::string(shape.name) + " #" + std::to_string(i));
      const Generated g = generate(rng, shape.max_fields, shape.max_text);
      const std::string* meta = g.meta ? &*g.meta : nullptr;
      const Writer::Block* block = g.block ? &*g.block : nullptr;
      const Reference want = build(g.frame, meta, g.texts, g.rows, g.nodes, g.buffers, g.body_length, block);
      w.WriteSchema(g.frame, meta, g.texts);
      w.WriteBatch(g.rows, g.nodes, g.buffers, g.body_length);
      w.WriteFooter(block);
      ASSERT_EQ(w.SchemaMessage(), want.schema);
      ASSERT_EQ(w.BatchMessage(), want.batch);
      ASSERT_EQ(footerOf(w), want.footer);
      if (i % 7 == 0) w.Trim(4096);
    }
  }
}

// Every field type, plain and nullable, one after the other and each alone:
// the type tables share vtables (the empty ones among themselves) only where
// the builder shares them.
TEST(ArrowMetadataWriter, EveryFieldTypeAloneAndTogether) {
  Frame all("all", {});
  std::vector<FieldMetaTexts> all_texts;
  Writer w;
  for (int t = 1; t <= kFieldTypeCount; ++t) {
    const auto type = static_cast<FieldType>(t);
    auto f = NewFieldFromFieldType(type, 0);
    f->Name = std::string(ItemTypeString(type));
    Frame alone("alone", {f});
    const std::vector<FieldMetaTexts> texts(1);
    SCOPED_TRACE(f->Name);
    w.WriteSchema(alone, nullptr, texts);
    w.WriteFooter(nullptr);
    const Reference want = build(alone, nullptr, texts, 0, {}, {}, 0, nullptr);
    EXPECT_EQ(w.SchemaMessage(), want.schema);
    EXPECT_EQ(footerOf(w), want.footer);
    all.Fields.push_back(f);
    all_texts.emplace_back();
  }
  const std::string meta = "{}";
  w.WriteSchema(all, &meta, all_texts);
  const Writer::Block block{8, 4096, 24};
  w.WriteFooter(&block);
  const Reference want = build(all, &meta, all_texts, 0, {}, {}, 0, &block);
  EXPECT_EQ(w.SchemaMessage(), want.schema);
  EXPECT_EQ(footerOf(w), want.footer);
}

}  // namespace
}  // namespace kv::sdk::data
