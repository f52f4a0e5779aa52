/*
 * Takes an editor's HTTP call, checks it and rebuilds it as a request to the matching Azure
 * service. The router picks a handler by path prefix; the handler strips that prefix, asks the
 * allow-list, and only then looks up the service's URL, client and executor. Calls refused along
 * the way are answered here with a JSON error, while for a forwarded call the executor is given
 * the response writer. The handlers of one router share the same datasource record.
 */
#include "azuremonitor/resourceproxy/resource_handler.h"

#include <utility>

#include "azuremonitor/resourceproxy/allowed_paths.h"
#include "azuremonitor/route_names.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/httpadapter/serve_mux.h"
#include "sdk/log/context_logger.h"

namespace kv::azmon::resourceproxy {

namespace {

namespace http = sdk::httpclient;
using sdk::httpadapter::Request;
using sdk::httpadapter::ResponseWriter;

constexpr char kNoService[] = "the request should contain the service on its path";
constexpr char kNotAllowed[] = "the requested resource path is not supported by this datasource";

// Headers that describe how the host's request was framed, or where it was
// addressed, never how the service's should be.
bool isForwardable(const std::string& name) {
  return name != "Host" && name != "Content-Length" && name != "Transfer-Encoding" && name != "Trailer";
}

// {"error": message} with the status; the writer picks the content type.
void writeError(ResponseWriter& w, int status, const std::string& message, const sdk::log::Logger& logger) {
  base::JsonWriter body;
  body.BeginObject().Key("error").String(message).EndObject();
  w.WriteHeader(status);
  // The status line has been issued by now, so a short write can only be logged.
  if (w.Write(body.str()) != body.str().size()) {
    logger.Error("Unable to write HTTP response", {"error", "short write"});
  }
}

// Serves one service. Its name is the key for the allow-list, the Services map and the executors
// alike, so the three must spell it the same way.
class ServiceHandler : public sdk::httpadapter::Handler {
 public:
  ServiceHandler(std::string service, std::shared_ptr<const DatasourceInfo> info, Executors executors,
                 sdk::log::Logger logger)
      : service_(std::move(service)), info_(std::move(info)), executors_(std::move(executors)),
        logger_(std::move(logger)) {}

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    const sdk::log::Logger logger = sdk::log::FromContext(r.Ctx, logger_);
    logger.Debug("Received resource call", {"url", r.URL, "method", r.Method});

    Result<std::string> target = getTarget(r.Path);
    if (!target) {
      writeError(w, 400, target.error().Message(), logger);
      return;
    }
    // Checked before the lookups below, so an unsupported path gets 403 even when the service is
    // not configured. The target tested is the very one forwarded.
    if (!isAllowedResourcePath(service_, r.Method, *target)) {
      logger.Error("Rejected resource call to a path the datasource does not support",
                   {"method", r.Method, "path", *target, "subDataSource", service_});
      writeError(w, 403, kNotAllowed, logger);
      return;
    }

    auto service = info_->Services.find(service_);
    auto executor = executors_.find(service_);
    // A null executor counts as missing, which protects the call through the pointer further down.
    if (service == info_->Services.end() || executor == executors_.end() || !executor->second) {
      writeError(w, 500, "unexpected error missing service for " + service_, logger);
      return;
    }
    Result<base::URL> base_url = base::ParseURL(service->second.URL);
    if (!base_url) {
      writeError(w, 500, "unexpected error " + base_url.error().Message(), logger);
      return;
    }

    // Only the target and the query come from the host: scheme and host are
    // the service's own, whatever the incoming URL named.
    http::Request out;
    out.method = r.Method;
    // Any path in the service's URL is dropped: with a base path "/base" and the target
    // "/subscriptions", the request goes to "/subscriptions" on that host. The target was checked
    // in decoded form and is escaped again here.
    out.url = base_url->scheme + "://" + base_url->host + base::EscapePath(*target);
    if (!r.RawQuery.empty()) out.url += "?" + r.RawQuery;
    for (const auto& [name, values] : r.Header) {
      if (!isForwardable(name)) continue;
      // Add, not Set, so that a header with several values keeps them all.
      for (const auto& v : values) out.header.Add(name, v);
    }
    // The incoming request is const, so its body is copied; without one the new request keeps its
    // default body.
    if (r.Body) out.body = *r.Body;

    // The executor writes the answer to `w` itself. An error returned here is only logged, since
    // part of an answer may already have been written.
    if (auto st = executor->second->ResourceRequest(r.Ctx, w, std::move(out), service->second.HTTPClient); !st) {
      logger.Error("error in resource request", {"error", st.error()});
    }
  }

 private:
  std::string service_;
  std::shared_ptr<const DatasourceInfo> info_;
  Executors executors_;
  sdk::log::Logger logger_;
};

}  // namespace

// In "/azuremonitor/subscriptions/s1" the slashes are found at 0 and 13, and the text from 14 on
// gives "/subscriptions/s1". "/azuremonitor" has no second slash and fails. Repeated slashes are
// kept, so "/azuremonitor//x" gives "//x", which the allow-list then refuses.
Result<std::string> getTarget(std::string_view path) {
  // Pieces: "", the service prefix, then the target's own.
  size_t first = path.find('/');
  size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
  if (second == std::string_view::npos) return Fail(kNoService);
  return "/" + std::string(path.substr(second + 1));
}

sdk::httpadapter::HandlerPtr NewResourceRouter(std::shared_ptr<const DatasourceInfo> info, Executors executors,
                                               sdk::log::Logger logger) {
  auto mux = std::make_shared<sdk::httpadapter::ServeMux>();
  // A service added here also needs entries in the allow-list, or each of its calls is answered
  // with 403.
  for (const auto& [prefix, service] : {std::pair{"/azuremonitor/", kAzureMonitor},
                                        std::pair{"/loganalytics/", kAzureLogAnalytics},
                                        std::pair{"/resourcegraph/", kAzureResourceGraph}}) {
    mux->Handle(prefix, std::make_shared<ServiceHandler>(service, info, executors, logger));
  }
  return mux;
}

}  // namespace kv::azmon::resourceproxy
