#pragma once
// Encoding of frames as Apache Arrow IPC files: one schema carrying the
// frame's name, reference ID and metadata, and one record batch with all rows
// (none for a frame without rows). Little-endian, 8-byte aligned buffers,
// metadata version V5, no compression and no dictionaries.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/data/arrow_file.h"
#include "sdk/data/frame.h"

namespace kv::sdk::data {

// The whole file, or the frame's row-length error; nothing partial.
Result<std::string> MarshalArrow(const Frame& frame);
// The same file from a frame the caller gives up: when nobody else holds the
// frame, the buffers (from ArrowFile::kLendFrom on) of its fields nobody else
// holds go out as they are, as pieces of the file that keep their field alive,
// instead of being copied. The caller lets the frame go; nothing is changed.
Result<ArrowFile> MarshalArrowConsuming(std::shared_ptr<Frame> frame);
// One file per frame, in order; an absent frame fails with "frame can not be
// nil", and the first failing frame ends the call.
Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

// The frames of one answer, one at a time: the links their fields share are
// escaped once, and each file is the one MarshalArrow makes of its frame
// alone. A frame may be freed as soon as its file is written.
class ArrowAnswerWriter {
 public:
  Result<std::string> Write(const Frame& frame);
  // Before the frames of an answer are consumed one by one: finds the fields
  // that nothing holds but those of `frames` nobody else holds (the series of
  // one answer share their time field), so that Consume lends them too while
  // later frames still hold them.
  void ExpectFrames(const Frames& frames);
  // As MarshalArrowConsuming; an absent frame fails with "frame can not be nil".
  Result<ArrowFile> Consume(std::shared_ptr<Frame> frame);

 private:
  FieldConfigMarshaller configs_;
  std::vector<const Field*> answer_fields_;
};

}  // namespace kv::sdk::data
