/*
 * Carries the FromAlert header of an incoming query, health check or resource call over to the
 * HTTP requests made while serving it. Each hook reads the header from its own request type and
 * returns a context with a client middleware attached, so the marker reaches requests sent with
 * that context or one derived from it.
 */
#include "sdk/backend/headers.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"
#include "sdk/httpclient/http.h"

namespace kv::sdk::backend {

namespace {

constexpr const char* kFromAlert = "FromAlert";

// Marks every outgoing request of a call made on behalf of an alert.
Context withAlertMarker(const Context& ctx, std::string value) {
  // Calls without the header, or with an empty one, keep their context and get no extra
  // middleware.
  if (value.empty()) return ctx;
  auto mw = httpclient::MiddlewareFunc(
      "forward-from-alert", [value = std::move(value)](const Context& c, httpclient::Request& req,
                                                       const httpclient::Next& next) -> Result<httpclient::Response> {
        // The header must be set before next, which hands the request on.
        req.header.Set(kFromAlert, value);
        return next(c, req);
      });
  return httpclient::WithContextualMiddleware(ctx, std::move(mw));
}

std::string flatValue(const std::map<std::string, std::string>& headers) {
  // This lookup is exact in case.
  auto it = headers.find(kFromAlert);
  return it == headers.end() ? std::string() : it->second;
}

class AlertForwarderMiddleware : public ContextStepHandler {
 public:
  using ContextStepHandler::ContextStepHandler;

 protected:
  Context forQuery(const Context& ctx, const QueryDataRequest& req) override {
    return withAlertMarker(ctx, flatValue(req.Headers));
  }
  Context forHealth(const Context& ctx, const CheckHealthRequest& req) override {
    return withAlertMarker(ctx, flatValue(req.Headers));
  }
  Context forResource(const Context& ctx, const CallResourceRequest& req) override {
    // Resource headers hold a list of values per name, so the flat lookup does not fit here.
    return withAlertMarker(ctx, GetHTTPHeader(req.Headers, kFromAlert));
  }
};

}  // namespace

HandlerMiddleware NewAlertForwarderMiddleware() {
  return [](HandlerPtr next) { return std::make_shared<AlertForwarderMiddleware>(std::move(next)); };
}

}  // namespace kv::sdk::backend
