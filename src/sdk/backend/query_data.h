#pragma once
// Answers to data queries and the query handler role.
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
struct QueryDataResponse {
  std::map<std::string, DataResponse> Responses;
};

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) = 0;
};

}  // namespace kv::sdk::backend
