#pragma once
// Query answers as protocol messages, with their frames encoded in the
// format the host asked for.
#include <grpcpp/support/byte_buffer.h>

#include "base/error.h"
#include "pluginv2/backend.pb.h"
#include "sdk/backend/query_data.h"

namespace kv::sdk::backend {

// The answer as the wire bytes of a pluginv2.QueryDataResponse, as gRPC sends
// them: the frames' bytes are handed to `out` without a copy, and each
// frame is released as soon as its bytes exist. The Arrow file of a frame
// nobody else holds is made of the frame's own column buffers, so a large
// answer is held once. Map entries go out in ascending refId order.
// Fails the whole answer, leaving `out` untouched, on a missing frame ("frame
// can not be nil"), an unknown format ("unsupported data frame format") or a
// frame that cannot be encoded. Frames without a refId are sent under the
// answer's key; a frame held elsewhere is left unchanged.
kv::Status EncodeQueryDataResponse(QueryDataResponse resp, DataFrameFormat format, grpc::ByteBuffer* out);

// The same answer as a protobuf message.
Result<pluginv2::QueryDataResponse> ConvertToProtobuf(const QueryDataResponse& resp, DataFrameFormat format);

// The status sent for one answer: a valid status as is; an error with an
// invalid status gets the status of the error; 0 without error means 200;
// anything else invalid is sent as 0.
int ProtobufStatus(const DataResponse& resp);

pluginv2::DataFrameFormat ConvertToProtobuf(DataFrameFormat format);

}  // namespace kv::sdk::backend
