/*
 * Turns in-memory query answers into one protocol message. For each refID the frames are given a
 * refId where they lack one and encoded as Arrow or JSON, then error, status, source and format
 * are filled in. The first failure drops the whole message, so the caller gets either every answer
 * or an error.
 */
#include "sdk/backend/query_data_convert.h"

#include "sdk/backend/status.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_json.h"

namespace kv::sdk::backend {
namespace {

// The frames to encode, each carrying a refId: a frame without one is
// replaced by a shallow copy under `ref_id` (the fields are shared).
Result<data::Frames> framesWithRefID(const Frames& frames, const std::string& ref_id) {
  data::Frames out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) return Fail("frame can not be nil");
    if (!f->RefID.empty()) {
      out.push_back(f);
      continue;
    }
    // The frame is held by shared pointer, so setting the refId on it directly would show in the
    // caller's answer.
    auto copy = std::make_shared<data::Frame>(*f);
    copy->RefID = ref_id;
    out.push_back(std::move(copy));
  }
  return out;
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

Result<pluginv2::QueryDataResponse> ConvertToProtobuf(const QueryDataResponse& resp, DataFrameFormat format) {
  // Checked before the loop, so a bad format fails even when there are no answers.
  if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJSON) {
    return Fail("unsupported data frame format");
  }
  pluginv2::QueryDataResponse msg;
  auto& out = *msg.mutable_responses();
  for (const auto& [ref_id, r] : resp.Responses) {
    auto frames = framesWithRefID(r.Frames, ref_id);
    if (!frames) return Fail(frames.error());

    pluginv2::DataResponse dr;
    if (format == DataFrameFormat::kArrow) {
      auto encoded = data::MarshalArrow(*frames);
      if (!encoded) return Fail(encoded.error());
      for (auto& bytes : *encoded) dr.add_frames(std::move(bytes));
    } else {
      for (const auto& f : *frames) {
        auto encoded = data::MarshalJSON(*f);
        if (!encoded) return Fail(encoded.error());
        dr.add_frames(std::move(*encoded));
      }
    }
    if (r.Error) dr.set_error(r.Error.Message());
    dr.set_status(ProtobufStatus(r));
    dr.set_errorsource(std::string(ErrorSourceText(r.ErrorSource)));
    dr.set_format(ConvertToProtobuf(format));
    out[ref_id] = std::move(dr);
  }
  return msg;
}

}  // namespace kv::sdk::backend
