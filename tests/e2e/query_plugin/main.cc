// A plugin for end-to-end tests of query answers and resource calls: it
// serves the real protocol stack with small fixed handlers, so the tests do
// not depend on Azure or on the datasource.
//
// Query types: "series" (a time series per query), "table" (one frame of
// mixed column types), "downstream" (a failed query whose cause is a refused
// connection), "fail" (the whole call fails with a downstream error); any
// other type goes to the router's fallback. Resources: every path is
// answered with a JSON echo of the method, path, query and body.
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/json_writer.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/query_data.h"
#include "sdk/data/field.h"
#include "sdk/data/frame.h"
#include "sdk/datasource/query_type_mux.h"
#include "sdk/grpcplugin/serve.h"
#include "sdk/httpadapter/resource_adapter.h"
#include "sdk/log/logger.h"

namespace {

using namespace kv::sdk;
using backend::QueryDataRequest;
using backend::QueryDataResponse;

kv::Result<QueryDataResponse> series(const kv::Context&, const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const auto& q : req.Queries) {
    std::vector<data::Time> times;
    std::vector<double> values;
    for (int i = 0; i < 3; ++i) {
      times.push_back(q.TimeRange.From + std::chrono::minutes(i));
      values.push_back(1.5 * (i + 1));
    }
    // No refId on purpose: the answer's key must be filled in.
    auto frame = data::NewFrame("cpu", data::NewField("time", std::nullopt, times),
                                data::NewField("value", data::Labels({{"host", "web-1"}}), values));
    resp.Responses[q.RefID].Frames = {frame};
  }
  return resp;
}

kv::Result<QueryDataResponse> table(const kv::Context&, const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const auto& q : req.Queries) {
    auto frame = data::NewFrame(
        "inventory", data::NewField("name", std::nullopt, std::vector<std::string>{"vm-a", "vm-b"}),
        data::NewField("cores", std::nullopt, std::vector<int64_t>{4, 9007199254740993}),
        data::NewField("running", std::nullopt, std::vector<bool>{true, false}),
        data::NewField("load", std::nullopt, std::vector<std::optional<double>>{0.25, std::nullopt}));
    frame->RefID = q.RefID;
    resp.Responses[q.RefID].Frames = {frame};
  }
  return resp;
}

kv::Error refusedConnection() {
  kv::ErrorFacts facts;
  facts.sys_errno = ECONNREFUSED;
  facts.network_op = true;
  return kv::Error::Wrap("Get \"https://management.localhost/metrics\"",
                         kv::Error::WithFacts("dial tcp 127.0.0.1:9: connect: connection refused", facts));
}

kv::Result<QueryDataResponse> downstream(const kv::Context&, const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const auto& q : req.Queries) {
    resp.Responses[q.RefID] = backend::ErrorResponseWithErrorSource(backend::DownstreamError(refusedConnection()));
  }
  return resp;
}

kv::Result<QueryDataResponse> failCall(const kv::Context&, const QueryDataRequest&) {
  return kv::Fail(backend::DownstreamError(kv::Error::New("upstream quota exhausted")));
}

void echo(httpadapter::ResponseWriter& w, const httpadapter::Request& r) {
  kv::base::JsonWriter j;
  j.BeginObject();
  j.Key("method");
  j.String(r.Method);
  j.Key("path");
  j.String(r.Path);
  j.Key("query");
  j.String(r.RawQuery);
  j.Key("body");
  j.String(r.Body.value_or(""));
  j.EndObject();
  w.Header().Set("X-Echo", "1");
  w.WriteHeader(r.Path == "/missing" ? 404 : 200);
  w.Write(j.str());
}

}  // namespace

int main() {
  auto mux = std::make_shared<datasource::QueryTypeMux>();
  mux->HandleFunc("series", series);
  mux->HandleFunc("table", table);
  mux->HandleFunc("downstream", downstream);
  mux->HandleFunc("fail", failCall);

  grpcplugin::ServeOpts opts;
  opts.QueryDataHandler = mux;
  opts.CallResourceHandler = httpadapter::New(std::make_shared<httpadapter::HandlerFunc>(echo));
  if (auto served = grpcplugin::Serve(opts); !served) {
    log::Default().Error(served.error().Message());
    return 1;
  }
  return 0;
}
