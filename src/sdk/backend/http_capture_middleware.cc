/*
 * Adds a recording of a query's outgoing HTTP exchanges to its response when a request header asks
 * for it. The recorder is attached through the call context, the rest of the chain runs, and the
 * recorded document is then returned as an extra frame beside the query's own results. If nothing
 * was recorded, the result passes through unchanged.
 */
#include "sdk/backend/har_recorder.h"
#include "sdk/backend/middlewares.h"
#include "sdk/data/frame.h"
#include "sdk/log/context_logger.h"

namespace kv::sdk::backend {

namespace {

// A string, not a literal: the look-up of a literal builds a string per call.
const std::string kCaptureHeader = "X-Korvane-HAR-Capture";
constexpr const char* kHARRefIDPrefix = "__har__";

class HTTPCaptureMiddleware : public BaseHandler {
 public:
  HTTPCaptureMiddleware(HandlerPtr next, log::Logger logger) : BaseHandler(std::move(next)), logger_(std::move(logger)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    auto it = req.Headers.find(kCaptureHeader);
    // The value must match exactly: "True" or "1" leaves capture off.
    if (it == req.Headers.end() || it->second != "true") return next_->QueryData(ctx, req);

    auto recorder = std::make_shared<HARRecorder>();
    auto r = next_->QueryData(httpclient::WithContextualMiddleware(ctx, recorder->Middleware()), req);
    if (recorder->Empty()) return r;

    // A data source with UID "abc" gives "__har__abc"; without instance settings the bare prefix
    // is used.
    std::string ref_id = kHARRefIDPrefix;
    if (req.PluginContext.DataSourceInstanceSettings) ref_id += req.PluginContext.DataSourceInstanceSettings->UID;
    if (r && r->Responses.contains(ref_id)) {
      log::FromContext(ctx, logger_)
          .Warn("HAR capture: reserved refID already used by the plugin response; skipping capture frame to avoid "
                "overwriting real data",
                {"refID", ref_id});
      return r;
    }
    nlohmann::ordered_json custom = {{"har", recorder->Document()}};
    if (!r) custom["queryError"] = r.error().Message();
    auto frame = std::make_shared<data::Frame>(ref_id);
    data::FrameMeta meta;
    meta.Custom = std::make_shared<data::JSONCustomMeta>(std::move(custom));
    frame->SetMeta(std::move(meta));

    // A failed query turns into a successful response that holds just the capture frame. Its error
    // message remains only as queryError in the frame's metadata, so outer middlewares see no
    // error.
    QueryDataResponse out = r ? std::move(*r) : QueryDataResponse{};
    DataResponse har;
    har.Frames.push_back(std::move(frame));
    out.Responses[ref_id] = std::move(har);
    return out;
  }

 private:
  log::Logger logger_;
};

}  // namespace

HandlerMiddleware NewHTTPCaptureMiddleware(log::Logger logger) {
  return [logger](HandlerPtr next) { return std::make_shared<HTTPCaptureMiddleware>(std::move(next), logger); };
}

}  // namespace kv::sdk::backend
