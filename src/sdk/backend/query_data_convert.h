#pragma once
// Query answers as protocol messages, with their frames encoded in the
// format the host asked for.
#include "base/error.h"
#include "pluginv2/backend.pb.h"
#include "sdk/backend/query_data.h"

namespace kv::sdk::backend {

// Fails the whole answer on a missing frame ("frame can not be nil"), an
// unknown format ("unsupported data frame format") or a frame that cannot
// be encoded. Frames without a refId are sent under the answer's key; the
// caller's frames are left unchanged.
Result<pluginv2::QueryDataResponse> ConvertToProtobuf(const QueryDataResponse& resp, DataFrameFormat format);

// The status sent for one answer: a valid status as is; an error with an
// invalid status gets the status of the error; 0 without error means 200;
// anything else invalid is sent as 0.
int ProtobufStatus(const DataResponse& resp);

pluginv2::DataFrameFormat ConvertToProtobuf(DataFrameFormat format);

}  // namespace kv::sdk::backend
