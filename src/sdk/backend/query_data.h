#pragma once
// Answers to data queries and the query handler roles.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"

namespace kv::sdk::data {
class Frame;
}

namespace kv::sdk::backend {

using Frames = std::vector<std::shared_ptr<data::Frame>>;

struct DataResponse {
  backend::Frames Frames;
  kv::Error Error;                      // absent when the query succeeded
  int Status = 0;                       // HTTP-like status; 0 when not set
  kv::ErrorSource ErrorSource = kv::ErrorSource::kNone;
};

// refID -> answer.
using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  backend::Responses Responses;
};

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) = 0;
};
using QueryDataHandlerPtr = std::shared_ptr<QueryDataHandler>;

// Makes a plain function usable as a QueryDataHandler.
class QueryDataHandlerFunc : public QueryDataHandler {
 public:
  using Fn = std::function<Result<QueryDataResponse>(const Context&, const QueryDataRequest&)>;
  explicit QueryDataHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    return fn_(ctx, req);
  }

 private:
  Fn fn_;
};

// A chunked query carries the same fields as a plain one.
using QueryChunkedDataRequest = QueryDataRequest;

// Where a chunked query handler sends its pieces; each call becomes one
// message of the answer stream.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  // One frame of the query `ref_id`; `frame_id` tells frames of one query apart.
  virtual kv::Status WriteFrame(const Context& ctx, const std::string& ref_id, const std::string& frame_id,
                                const std::shared_ptr<data::Frame>& frame) = 0;
  // The failure of the query `ref_id`; the source is taken from the error's chain.
  virtual kv::Status WriteError(const Context& ctx, const std::string& ref_id, int status,
                                const kv::Error& err) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                      ChunkedDataWriter& writer) = 0;
};
using QueryChunkedDataHandlerPtr = std::shared_ptr<QueryChunkedDataHandler>;

class QueryChunkedDataHandlerFunc : public QueryChunkedDataHandler {
 public:
  using Fn = std::function<kv::Status(const Context&, const QueryChunkedDataRequest&, ChunkedDataWriter&)>;
  explicit QueryChunkedDataHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                              ChunkedDataWriter& writer) override {
    return fn_(ctx, req, writer);
  }

 private:
  Fn fn_;
};

// A failed answer: the error, no frames, status 0 and the source of the first
// ErrorWithSource in the error's chain (none otherwise).
DataResponse ErrorResponseWithErrorSource(const kv::Error& err);

// The request status of a query call: "cancelled" or "error" for a call
// error; otherwise the worst of the answers' errors, "ok" without any.
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const kv::Error& err);

}  // namespace kv::sdk::backend
