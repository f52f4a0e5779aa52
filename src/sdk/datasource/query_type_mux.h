#pragma once
// Routes the queries of one request to the handler registered for their
// query type; queries of unknown types go to the fallback handler.
#include <map>
#include <memory>
#include <string>

#include "sdk/backend/query_data.h"

namespace kv::sdk::datasource {

class QueryTypeMux : public backend::QueryDataHandler, public backend::QueryChunkedDataHandler {
 public:
  QueryTypeMux();

  // Registration failures are programming errors and throw std::logic_error:
  // a missing handler, or a non-empty query type registered twice. The empty
  // type replaces the fallback handler.
  void Handle(const std::string& query_type, backend::QueryDataHandlerPtr handler);
  void HandleFunc(const std::string& query_type, backend::QueryDataHandlerFunc::Fn fn);

  void HandleChunked(const std::string& query_type, backend::QueryChunkedDataHandlerPtr handler);
  void ChunkedHandleFunc(const std::string& query_type, backend::QueryChunkedDataHandlerFunc::Fn fn);

  Result<backend::QueryDataResponse> QueryData(const Context& ctx, const backend::QueryDataRequest& req) override;
  kv::Status QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                              backend::ChunkedDataWriter& writer) override;

 private:
  std::map<std::string, backend::QueryDataHandlerPtr> handlers_;
  std::map<std::string, backend::QueryChunkedDataHandlerPtr> chunked_handlers_;
  backend::QueryDataHandlerPtr fallback_;
};

}  // namespace kv::sdk::datasource
