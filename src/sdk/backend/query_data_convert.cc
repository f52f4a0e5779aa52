#include "sdk/backend/query_data_convert.h"

#include <grpcpp/impl/codegen/proto_utils.h>


#include "base/proto_wire.h"
#include "sdk/backend/reply_buffer.h"
#include "sdk/backend/status.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_json.h"

namespace kv::sdk::backend {
namespace {

namespace wire = base::proto;

// Field numbers of pluginv2.QueryDataResponse, its map entries and
// pluginv2.DataResponse.
constexpr int kResponses = 1;
constexpr int kEntryKey = 1;
constexpr int kEntryValue = 2;
constexpr int kFrames = 1;
constexpr int kError = 2;
constexpr int kStatus = 4;
constexpr int kErrorSource = 5;
constexpr int kFormat = 6;

// The files of one response's frames, in order. The first stands in place:
// most responses have one frame.
class EncodedFrames {
 public:
  void Add(data::ArrowFile&& file) {
    if (n_++ == 0) {
      first_ = std::move(file);
    } else {
      rest_.push_back(std::move(file));
    }
  }
  size_t Size() const { return n_; }
  data::ArrowFile& operator[](size_t i) { return i == 0 ? first_ : rest_[i - 1]; }

 private:
  data::ArrowFile first_;
  std::vector<data::ArrowFile> rest_;
  size_t n_ = 0;
};

// Each frame's bytes, in order, each frame let go as soon as its bytes exist.
// The Arrow file of a frame nobody else holds carries its large columns as
// they are, held until sent, and a missing refId is set on such a frame. A
// frame held elsewhere is left unchanged: one without a refId is encoded as a
// shallow copy under `ref_id` (the fields are shared).
kv::Status encodeFrames(Frames& frames, const std::string& ref_id, DataFrameFormat format, EncodedFrames& out) {
  data::ArrowAnswerWriter arrow;
  if (format == DataFrameFormat::kArrow) arrow.ExpectFrames(frames);
  for (auto& f : frames) {
    if (!f) return Fail("frame can not be nil");
    if (f->RefID.empty()) {
      if (f.use_count() == 1) {
        f->RefID = ref_id;
      } else {
        f = std::make_shared<data::Frame>(*f);
        f->RefID = ref_id;
      }
    }
    if (format == DataFrameFormat::kArrow) {
      auto encoded = arrow.Consume(std::move(f));
      if (!encoded) return Fail(encoded.error());
      out.Add(std::move(*encoded));
    } else {
      auto encoded = data::MarshalJSON(*f);
      if (!encoded) return Fail(encoded.error());
      out.Add(data::ArrowFile(std::move(*encoded)));
      f.reset();
    }
  }
  return {};
}

// One entry of the responses map: the refId, then the DataResponse with its
// fields in number order, zero values left out as proto3 writers do.
void appendEntry(ReplyBuffer& out, const std::string& ref_id, EncodedFrames& frames, const std::string& error,
                 int status, std::string_view source, int format) {
  size_t value_len = 0;
  for (size_t i = 0; i < frames.Size(); ++i) value_len += wire::LengthDelimitedSize(kFrames, frames[i].Size());
  if (!error.empty()) value_len += wire::LengthDelimitedSize(kError, error.size());
  if (status != 0) value_len += wire::VarintFieldSize(kStatus, status);
  if (!source.empty()) value_len += wire::LengthDelimitedSize(kErrorSource, source.size());
  if (format != 0) value_len += wire::VarintFieldSize(kFormat, format);
  const size_t entry_len =
      wire::LengthDelimitedSize(kEntryKey, ref_id.size()) + wire::LengthDelimitedSize(kEntryValue, value_len);

  std::string head;
  wire::AppendLengthPrefix(head, kResponses, entry_len);
  wire::AppendLengthPrefix(head, kEntryKey, ref_id.size());
  head += ref_id;
  wire::AppendLengthPrefix(head, kEntryValue, value_len);
  out.Append(head);
  for (size_t i = 0; i < frames.Size(); ++i) {
    head.clear();
    wire::AppendLengthPrefix(head, kFrames, frames[i].Size());
    out.Append(head);
    out.Append(std::move(frames[i]));
  }
  head.clear();
  if (!error.empty()) {
    wire::AppendLengthPrefix(head, kError, error.size());
    head += error;
  }
  if (status != 0) {
    wire::AppendTag(head, kStatus, wire::WireType::kVarint);
    wire::AppendVarint(head, static_cast<uint64_t>(static_cast<int64_t>(status)));
  }
  if (!source.empty()) {
    wire::AppendLengthPrefix(head, kErrorSource, source.size());
    head += source;
  }
  if (format != 0) {
    wire::AppendTag(head, kFormat, wire::WireType::kVarint);
    wire::AppendVarint(head, static_cast<uint64_t>(format));
  }
  out.Append(head);
}

}  // namespace

pluginv2::DataFrameFormat ConvertToProtobuf(DataFrameFormat format) {
  // The number is passed on unchecked; the answer conversion below rejects other formats before it
  // calls this.
  return static_cast<pluginv2::DataFrameFormat>(static_cast<int>(format));
}

int ProtobufStatus(const DataResponse& resp) {
  int status = resp.Status;
  // With a time-out error, status 0 becomes 504, while a status of 404 stays 404. Without an
  // error, 0 becomes 200 and 700 becomes 0.
  if (resp.Error && !StatusIsValid(status)) status = StatusFromError(resp.Error);
  if (StatusIsValid(status)) return status;
  return status == 0 ? 200 : 0;
}

kv::Status EncodeQueryDataResponse(QueryDataResponse resp, DataFrameFormat format, grpc::ByteBuffer* out) {
  if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJSON) {
    return Fail("unsupported data frame format");
  }
  ReplyBuffer reply;
  for (auto& [ref_id, r] : resp.Responses) {
    EncodedFrames frames;
    if (auto st = encodeFrames(r.Frames, ref_id, format, frames); !st) return Fail(st.error());
    appendEntry(reply, ref_id, frames, r.Error ? r.Error.Message() : std::string(), ProtobufStatus(r),
                ErrorSourceText(r.ErrorSource), static_cast<int>(ConvertToProtobuf(format)));
  }
  reply.Release(out);
  return {};
}

Result<pluginv2::QueryDataResponse> ConvertToProtobuf(const QueryDataResponse& resp, DataFrameFormat format) {
  grpc::ByteBuffer bytes;
  if (auto st = EncodeQueryDataResponse(resp, format, &bytes); !st) return Fail(st.error());
  pluginv2::QueryDataResponse msg;
  const grpc::Status parsed = grpc::SerializationTraits<pluginv2::QueryDataResponse>::Deserialize(&bytes, &msg);
  if (!parsed.ok()) return Fail("query answer does not read back as a protocol message: " + parsed.error_message());
  return msg;
}

}  // namespace kv::sdk::backend
