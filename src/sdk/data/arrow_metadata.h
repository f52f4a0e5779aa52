#pragma once
// The flatbuffers of an Arrow file's metadata: the schema message, the record
// batch message and the footer, written by a small writer of their own. They
// are laid out as a flatbuffers builder lays out the same tables added in the
// same order (back to front, each object aligned to its size, equal vtables
// shared), so that a file is byte for byte what it has always been; what the
// general builder adds (a growth check on every push, tracking of every
// field, a search of all vtables byte by byte) cost more than the rest of a
// small file. The tests hold it to that builder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/data/frame.h"

namespace kv::sdk::data {

// The JSON texts of a field's metadata, read only when the field has labels
// or a config.
struct FieldMetaTexts {
  std::string labels;
  std::string config;
};

class ArrowMetadataWriter {
 public:
  struct Node {
    int64_t length = 0;
    int64_t null_count = 0;
  };
  // From the body start, unpadded.
  struct Buffer {
    int64_t offset = 0;
    int64_t length = 0;
  };
  // Where a record batch stands in the file.
  struct Block {
    int64_t offset = 0;
    int32_t meta_data_length = 0;
    int64_t body_length = 0;
  };

  // The schema Message of `frame`: field i's "labels" and "config" are the
  // texts of field_texts[i]; `meta` is the frame meta's JSON (nullptr: none).
  void WriteSchema(const Frame& frame, const std::string* meta, const std::vector<FieldMetaTexts>& field_texts);
  // The RecordBatch Message of `rows` rows.
  void WriteBatch(int64_t rows, const std::vector<Node>& nodes, const std::vector<Buffer>& buffers,
                  int64_t body_length);
  // The Footer of the schema last written, with `batch` as its one record
  // batch (nullptr: none).
  void WriteFooter(const Block* batch);

  // The finished flatbuffers (unpadded), valid until the next write of each.
  std::string_view SchemaMessage() const { return schema_.Bytes(); }
  std::string_view BatchMessage() const { return batch_.Bytes(); }
  // The footer holds the schema table as the schema message does, at its
  // end: it is its own bytes, then those of the schema message from
  // FooterTail() on, which it does not copy.
  std::string_view FooterHead() const {
    const std::string_view b = footer_.Bytes();
    return b.substr(0, b.size() - schema_tail_);
  }
  std::string_view FooterTail() const {
    const std::string_view s = schema_.Bytes();
    return s.substr(s.size() - schema_tail_);
  }
  size_t FooterSize() const { return footer_.Size(); }

  // Lets go of memory above `keep` bytes per flatbuffer.
  void Trim(size_t keep);

 private:
  // A flatbuffer written from its end towards its start. Each writer makes
  // room for all it stores first, padding included, and stores without
  // further checks.
  class Back {
   public:
    struct Slot {
      uint16_t field;  // vtable offset of the field
      uint32_t at;     // where its value ends, as a distance from the end
    };

    void Clear();
    uint32_t Size() const { return static_cast<uint32_t>(cap_ - at_); }
    size_t MinAlign() const { return minalign_; }
    void TrackAlign(size_t a) {
      if (a > minalign_) minalign_ = a;
    }
    std::string_view Bytes() const { return {reinterpret_cast<const char*>(buf_.get()) + at_, cap_ - at_}; }
    void Trim(size_t keep);

    // Room for `n` bytes that another buffer holds: left as they are here.
    void Skip(size_t n);
    template <typename T>
    uint32_t Scalar(T v);
    // An offset to the object at `target`, stored here.
    uint32_t Offset(uint32_t target);
    uint32_t String(std::string_view s);
    // A string whose text is known here.
    template <size_t N>
    uint32_t Key(const char (&key)[N]);
    uint32_t Offsets(const uint32_t* targets, size_t n);
    uint32_t Structs(const void* bytes, size_t n, size_t size);
    // The table begun at `start` whose fields are `slots`; its vtable is one
    // written before when they are equal.
    uint32_t EndTable(uint32_t start, const Slot* slots, size_t n);
    // A KeyValue table of the strings at `key` and `value`: after the first,
    // which goes the general way, each has the same layout and shares its
    // vtable, so it is stored as such.
    uint32_t KeyValue(uint32_t key, uint32_t value);
    void Finish(uint32_t root);

   private:
    void room(size_t n) {
      if (at_ < n) grow(n);
    }
    void grow(size_t n);
    // Fewer than eight zero bytes, with room for eight made.
    void pad(size_t n);
    void alignWithRoom(size_t a);
    uint8_t* fromEnd(uint32_t distance) { return buf_.get() + cap_ - distance; }

    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0;
    size_t at_ = 0;  // the written bytes are [at_, cap_)
    size_t minalign_ = 1;
    // Each distinct vtable written, zero past its end (no table here has
    // more than ten slots), and its distance from the end.
    struct Vtable {
      uint64_t words[3];
      uint32_t at;
    };
    std::vector<Vtable> vtables_;
    uint32_t kv_vtable_ = 0;  // the KeyValue tables' vtable, once written
  };
  class Table;

  template <size_t N>
  uint32_t keyValue(const char (&key)[N], std::string_view value);

  Back schema_;
  Back batch_;
  Back footer_;
  uint32_t schema_table_ = 0;  // the schema table's distance from the end of schema_
  uint32_t schema_tail_ = 0;   // the bytes of schema_ written up to the schema table's vtable
  size_t schema_align_ = 1;
  std::vector<uint32_t> fields_;
};

}  // namespace kv::sdk::data
