#include "sdk/data/arrow_writer.h"

#include <array>
#include <bit>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sdk/data/arrow_metadata.h"

namespace kv::sdk::data {
namespace {

// Column buffers are copied as they are in memory, and Arrow files here are
// little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr char kMagic[] = "ARROW1";
// Given separately because the array also holds a terminating NUL, which does not belong in the
// file.
constexpr size_t kMagicLen = 6;
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

// Rounds up to a multiple of eight: 0 stays 0, 1 becomes 8, 13 becomes 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Where a body buffer's bytes come from.
enum class Source : uint8_t { kValidity, kValues, kOffsets, kNone };

struct BodyBuffer {
  Source source = Source::kNone;
  size_t offset = 0;  // from the body start, 8-byte aligned
  size_t length = 0;  // unpadded
  bool lent = false;  // goes out as the field's own memory instead of a copy
};

// The plan for one field, used for both the metadata and the copying. It points into the frame,
// which must outlive it. Fixed-width and bit columns use two of the three slots, text columns all
// three.
struct Column {
  const Field* field = nullptr;
  size_t nulls = 0;
  std::array<BodyBuffer, 3> buffers;
  int count = 0;
};

// What a file's writing reuses from the files before it, so that a small
// file costs no allocation beyond its texts and its own bytes: the builders
// keep their memory (up to kKeep), as do the lists.
struct Scratch {
  static constexpr size_t kKeep = 64 << 10;

  ArrowMetadataWriter meta;
  std::string meta_json;
  std::vector<FieldMetaTexts> field_texts;
  std::vector<Column> columns;
  std::vector<ArrowMetadataWriter::Node> nodes;
  std::vector<ArrowMetadataWriter::Buffer> buffers;
  FieldConfigMarshaller::LinksCache links;

  void start(size_t n_fields) {
    // The texts keep their room from file to file.
    if (field_texts.size() < n_fields) field_texts.resize(n_fields);
    for (size_t i = 0; i < n_fields; ++i) {
      field_texts[i].labels.clear();
      field_texts[i].config.clear();
    }
    meta_json.clear();
    columns.clear();
    nodes.clear();
    buffers.clear();
  }
  // Lets go of what is not worth keeping.
  void finish() {
    columns.clear();
    meta.Trim(kKeep);
    if (field_texts.size() > 256) std::vector<FieldMetaTexts>().swap(field_texts);
    for (FieldMetaTexts& t : field_texts) {
      if (t.labels.capacity() + t.config.capacity() > kKeep) t = FieldMetaTexts();
    }
    if (meta_json.capacity() > kKeep) std::string().swap(meta_json);
    if (links.text.capacity() > kKeep) links = FieldConfigMarshaller::LinksCache();
  }
};

// The scratches are lent from one pool that keeps one per core: files are
// written by at most that many threads at a moment, however many calls are
// in flight, so that is all that stays allocated between answers.
class ScratchLease {
 public:
  ScratchLease() {
    {
      std::lock_guard lock(pool().mu);
      if (!pool().idle.empty()) {
        s_ = std::move(pool().idle.back());
        pool().idle.pop_back();
      }
    }
    if (!s_) s_ = std::make_unique<Scratch>();
  }
  ~ScratchLease() {
    s_->finish();
    std::lock_guard lock(pool().mu);
    if (pool().idle.size() < pool().keep) pool().idle.push_back(std::move(s_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() { return *s_; }

 private:
  struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<Scratch>> idle;
    size_t keep = std::max(1u, std::thread::hardware_concurrency());
  };
  // Never destroyed: a write may run while the program ends.
  static Pool& pool() {
    static Pool* p = new Pool;
    return *p;
  }

  std::unique_ptr<Scratch> s_;
};

// Lays out the body: per column its buffers in Arrow order (validity, then
// values, or validity, offsets, data for text), each 8-byte aligned.
size_t planBody(const Frame& frame, size_t rows, std::vector<Column>* columns) {
  size_t at = 0;
  auto add = [&](Column& c, Source s, size_t len) {
    c.buffers[static_cast<size_t>(c.count++)] = BodyBuffer{s, at, len};
    at += align8(len);
  };
  for (const auto& fp : frame.Fields) {
    Column c;
    c.field = fp.get();
    c.nulls = fp->NullCount();
    add(c, Source::kValidity, c.nulls ? (rows + 7) / 8 : 0);
    switch (StorageOf(fp->Type())) {
      case StorageKind::kFixed: add(c, Source::kValues, rows * FixedWidth(fp->Type())); break;
      case StorageKind::kBits: add(c, Source::kValues, (rows + 7) / 8); break;
      default:
        add(c, Source::kOffsets, (rows + 1) * sizeof(int32_t));
        add(c, Source::kValues, fp->Values().size());
        break;
    }
    columns->push_back(std::move(c));
  }
  return at;
}

// Marks the large buffers of the fields that may lend them. A text column
// whose last rows are empty is copied: its offsets need completing.
void markLent(std::vector<Column>& columns, const Frame& frame,
              const std::function<bool(const std::shared_ptr<Field>&)>& may_lend, size_t rows) {
  for (size_t i = 0; i < columns.size(); ++i) {
    Column& c = columns[i];
    if (!may_lend(frame.Fields[i])) continue;
    for (int k = 0; k < c.count; ++k) {
      BodyBuffer& b = c.buffers[static_cast<size_t>(k)];
      b.lent = b.length >= ArrowFile::kLendFrom && !(b.source == Source::kOffsets && c.field->DenseRows() < rows);
    }
  }
}

const uint8_t* bufferData(const Field& f, Source s) {
  switch (s) {
    case Source::kValidity: return f.Validity().data();
    case Source::kValues: return f.Values().data();
    case Source::kOffsets: return reinterpret_cast<const uint8_t*>(f.Offsets());
    case Source::kNone: break;
  }
  return nullptr;
}

// Writes one buffer's bytes at `dst`, without its padding.
void copyBuffer(uint8_t* dst, const Column& c, const BodyBuffer& buf, size_t rows) {
  const Field& f = *c.field;
  switch (buf.source) {
    case Source::kValidity:
      if (buf.length) std::memcpy(dst, f.Validity().data(), buf.length);
      break;
    case Source::kValues:
      if (buf.length) std::memcpy(dst, f.Values().data(), buf.length);
      break;
    case Source::kOffsets: {
      // Explicit offsets, then the empty rows at the end share the last one.
      const size_t dense = f.DenseRows();
      std::memcpy(dst, f.Offsets(), (dense + 1) * sizeof(int32_t));
      const int32_t end = f.Offsets()[dense];
      auto* tail = dst + (dense + 1) * sizeof(int32_t);
      for (size_t i = dense + 1; i <= rows; ++i, tail += sizeof(int32_t)) std::memcpy(tail, &end, sizeof end);
      break;
    }
    case Source::kNone: break;
  }
}

// An encapsulated message's bytes: marker, length, flatbuffer, padding.
size_t messageSize(std::string_view flatbuffer) { return 8 + align8(flatbuffer.size()); }

uint8_t* putMessage(uint8_t* p, std::string_view flatbuffer) {
  const size_t padded = align8(flatbuffer.size());
  const auto len = static_cast<int32_t>(padded);
  std::memcpy(p, &kContinuation, 4);
  std::memcpy(p + 4, &len, 4);
  std::memcpy(p + 8, flatbuffer.data(), flatbuffer.size());
  std::memset(p + 8 + flatbuffer.size(), 0, padded - flatbuffer.size());
  return p + 8 + padded;
}

}  // namespace

// Builds the file of a frame, copying every column, or lending the large
// buffers of the fields `may_lend` picks.
class ArrowFileBuilder {
 public:
  // `may_lend` (optional) says which fields' buffers may go out as they are.
  static Result<ArrowFile> Build(const Frame& frame, FieldConfigMarshaller& configs,
                                 const std::function<bool(const std::shared_ptr<Field>&)>* may_lend);
};

Result<ArrowFile> ArrowFileBuilder::Build(const Frame& frame, FieldConfigMarshaller& configs,
                                          const std::function<bool(const std::shared_ptr<Field>&)>* may_lend) {
  auto rows_or = frame.RowLen();
  if (!rows_or) return Fail(rows_or.error());
  const size_t rows = *rows_or;

  ScratchLease lease;
  Scratch& scratch = *lease;
  scratch.start(frame.Fields.size());

  if (frame.Meta) AppendJSON(scratch.meta_json, *frame.Meta);
  std::vector<FieldMetaTexts>& texts = scratch.field_texts;
  // The links cache lives in the pooled memory between files; while the
  // configs are written it is the marshaller's.
  std::swap(configs.Cache(), scratch.links);
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const Field& f = *frame.Fields[i];
    if (f.Labels) AppendJSON(texts[i].labels, *f.Labels);
    if (f.Config) configs.Marshal(*f.Config, texts[i].config);
  }
  std::swap(configs.Cache(), scratch.links);

  ArrowMetadataWriter& meta = scratch.meta;
  meta.WriteSchema(frame, frame.Meta ? &scratch.meta_json : nullptr, texts);
  const std::string_view schema_msg = meta.SchemaMessage();

  const bool has_batch = rows > 0;
  std::vector<Column>& columns = scratch.columns;
  size_t body_len = 0;
  if (has_batch) {
    body_len = planBody(frame, rows, &columns);
    for (const Column& c : columns) {
      scratch.nodes.push_back({static_cast<int64_t>(rows), static_cast<int64_t>(c.nulls)});
      for (int i = 0; i < c.count; ++i) {
        const BodyBuffer& buf = c.buffers[static_cast<size_t>(i)];
        scratch.buffers.push_back({static_cast<int64_t>(buf.offset), static_cast<int64_t>(buf.length)});
      }
    }
    meta.WriteBatch(static_cast<int64_t>(rows), scratch.nodes, scratch.buffers, static_cast<int64_t>(body_len));
  }
  const std::string_view batch_msg = has_batch ? meta.BatchMessage() : std::string_view();

  const size_t schema_at = 8;
  const size_t batch_at = schema_at + messageSize(schema_msg);
  const size_t batch_meta_len = has_batch ? messageSize(batch_msg) : 0;
  const size_t eos_at = batch_at + batch_meta_len + body_len;

  const ArrowMetadataWriter::Block block{static_cast<int64_t>(batch_at), static_cast<int32_t>(batch_meta_len),
                                         static_cast<int64_t>(body_len)};
  meta.WriteFooter(has_batch ? &block : nullptr);
  const std::string_view footer_head = meta.FooterHead();
  const std::string_view footer_tail = meta.FooterTail();
  const size_t footer_size = meta.FooterSize();

  if (has_batch && may_lend) markLent(columns, frame, *may_lend, rows);
  size_t lent_bytes = 0;
  for (const Column& c : columns) {
    for (int i = 0; i < c.count; ++i) {
      if (c.buffers[static_cast<size_t>(i)].lent) lent_bytes += c.buffers[static_cast<size_t>(i)].length;
    }
  }

  const size_t total = eos_at + 8 + footer_size + 4 + kMagicLen;
  ArrowFile file;
  file.own_.resize_and_overwrite(total - lent_bytes, [&](char* data, size_t n) {
    auto* const start = reinterpret_cast<uint8_t*>(data);
    uint8_t* p = start;
    std::memcpy(p, kMagic, kMagicLen);
    std::memset(p + kMagicLen, 0, 2);
    p = putMessage(p + schema_at, schema_msg);
    if (has_batch) {
      p = putMessage(p, batch_msg);
      // Buffers in body order; a lent one leaves only its padding here.
      for (size_t k = 0; k < columns.size(); ++k) {
        const Column& c = columns[k];
        for (int i = 0; i < c.count; ++i) {
          const BodyBuffer& buf = c.buffers[static_cast<size_t>(i)];
          if (buf.lent) {
            file.own_ends_.push_back(static_cast<size_t>(p - start));
            file.lent_.push_back({bufferData(*c.field, buf.source), buf.length, frame.Fields[k]});
          } else {
            copyBuffer(p, c, buf, rows);
            p += buf.length;
          }
          const size_t pad = align8(buf.length) - buf.length;
          std::memset(p, 0, pad);
          p += pad;
        }
      }
    }
    const int32_t zero = 0;
    std::memcpy(p, &kContinuation, 4);
    std::memcpy(p + 4, &zero, 4);
    p += 8;
    std::memcpy(p, footer_head.data(), footer_head.size());
    std::memcpy(p + footer_head.size(), footer_tail.data(), footer_tail.size());
    p += footer_size;
    const auto footer_len = static_cast<int32_t>(footer_size);
    std::memcpy(p, &footer_len, 4);
    std::memcpy(p + 4, kMagic, kMagicLen);
    return n;
  });
  return file;
}

Result<std::string> MarshalArrow(const Frame& frame) {
  FieldConfigMarshaller configs;
  auto file = ArrowFileBuilder::Build(frame, configs, nullptr);
  if (!file) return Fail(file.error());
  return file->TakeWhole();
}

Result<ArrowFile> MarshalArrowConsuming(std::shared_ptr<Frame> frame) {
  ArrowAnswerWriter writer;
  return writer.Consume(std::move(frame));
}

Result<std::string> ArrowAnswerWriter::Write(const Frame& frame) {
  auto file = ArrowFileBuilder::Build(frame, configs_, nullptr);
  if (!file) return Fail(file.error());
  return file->TakeWhole();
}

void ArrowAnswerWriter::ExpectFrames(const Frames& frames) {
  answer_fields_.clear();
  if (frames.size() < 2) return;  // a single frame's fields are told apart by their holders alone
  std::unordered_map<const Field*, std::pair<long, long>> holds;  // field -> (holders, holders among frames)
  for (const auto& f : frames) {
    if (!f || f.use_count() != 1) continue;
    for (const auto& field : f->Fields) {
      if (!field) continue;
      auto& h = holds[field.get()];
      h.first = field.use_count();
      ++h.second;
    }
  }
  for (const auto& [field, h] : holds) {
    if (h.first > 1 && h.first == h.second) answer_fields_.push_back(field);
  }
}

Result<ArrowFile> ArrowAnswerWriter::Consume(std::shared_ptr<Frame> frame) {
  if (!frame) return Fail("frame can not be nil");
  // Only the columns nobody else can change go out as they are: those of a
  // frame nobody else holds, in fields held by nothing but this frame or the
  // frames expected with it.
  if (frame.use_count() != 1) return ArrowFileBuilder::Build(*frame, configs_, nullptr);
  // The fields only this frame holds (the first 64, which is as far as
  // letting go early is worth tracking).
  uint64_t alone = 0;
  for (size_t i = 0; i < frame->Fields.size() && i < 64; ++i) {
    if (frame->Fields[i].use_count() == 1) alone |= uint64_t{1} << i;
  }
  const std::function<bool(const std::shared_ptr<Field>&)> may_lend = [this](const std::shared_ptr<Field>& f) {
    return f.use_count() == 1 ||
           std::find(answer_fields_.begin(), answer_fields_.end(), f.get()) != answer_fields_.end();
  };
  auto file = ArrowFileBuilder::Build(*frame, configs_, &may_lend);
  // Such a field lent to the file keeps nothing but its columns until they
  // are sent: its name, labels and display settings go now.
  for (size_t i = 0; file && i < frame->Fields.size() && i < 64; ++i) {
    if (!(alone >> i & 1)) continue;
    Field& f = *frame->Fields[i];
    f.Name = std::string();
    f.Labels.reset();
    f.Config.reset();
  }
  return file;
}

Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  // The frames of one answer mostly share their fields' links.
  ArrowAnswerWriter writer;
  for (const auto& f : frames) {
    if (!f) return Fail("frame can not be nil");
    auto blob = writer.Write(*f);
    if (!blob) return Fail(blob.error());
    out.push_back(std::move(*blob));
  }
  return out;
}

}  // namespace kv::sdk::data
