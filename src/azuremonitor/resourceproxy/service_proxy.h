#pragma once
// Forwards one editor request to an Azure service with the instance's
// authenticated client and copies the service's answer back.
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httpadapter/http_handler.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::azmon::resourceproxy {

class ServiceProxy {
 public:
  virtual ~ServiceProxy() = default;
  // Sends `req` with `client` and writes the answer (status, every header,
  // body) to `rw`, or an error answer when sending or reading failed. Fails
  // only when the answer could not be written.
  virtual Status Do(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
                    const sdk::httpclient::ClientPtr& client) = 0;
};
using ServiceProxyPtr = std::shared_ptr<ServiceProxy>;

class httpServiceProxy : public ServiceProxy {
 public:
  explicit httpServiceProxy(sdk::log::Logger logger) : logger_(std::move(logger)) {}
  Status Do(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
            const sdk::httpclient::ClientPtr& client) override;

 private:
  sdk::log::Logger logger_;
};

ServiceProxyPtr NewServiceProxy(sdk::log::Logger logger);

// The JSON answer of a failed send: {"error": message}, where a message that
// carries an Entra ID answer ({"error": code, "error_description": text}) is
// shortened to "code: description" so the editor shows what Entra ID said.
// Sets "Content-Type: application/json" and the status.
Status writeProxyError(sdk::httpadapter::ResponseWriter& rw, int status, std::string_view message,
                       const sdk::log::Logger& logger);

}  // namespace kv::azmon::resourceproxy
