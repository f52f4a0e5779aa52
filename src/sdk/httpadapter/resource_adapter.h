#pragma once
// Serves the host's resource calls with an in-process HTTP handler.
#include <memory>

#include "sdk/backend/records.h"
#include "sdk/httpadapter/http_handler.h"

namespace kv::sdk::httpadapter {

class ResourceAdapter : public backend::CallResourceHandler {
 public:
  explicit ResourceAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}

  // Fails only when no HTTP request can be made of the call (a bad URL or
  // method); whatever the handler does is answered through the sender.
  kv::Status CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                          const backend::CallResourceResponseSender& sender) override;

 private:
  HandlerPtr handler_;
};

std::shared_ptr<backend::CallResourceHandler> New(HandlerPtr handler);

// The HTTP request for a resource call, bound to `ctx` (exposed for tests and
// for callers that serve resource calls themselves).
Result<Request> NewRequest(const Context& ctx, const backend::CallResourceRequest& req);

}  // namespace kv::sdk::httpadapter
