/*
 * Starts a fake Azure server and fills a DatasourceInfo whose service and route both point at its
 * base URL, so lookups under test go through a real HTTP client. If the server cannot start, the
 * constructor returns early and the record stays empty. Check ok() first: server() and
 * transactions() dereference pointers that are null in that case.
 */
#pragma once
// A datasource record whose "Azure Monitor" service is a fakeazure server on
// loopback, reached with a client that sends a fixed bearer token, for tests
// of the lookups that trace queries make.
#include <cstdlib>
#include <memory>
#include <string>

#include "azuremonitor/route_names.h"
#include "azuremonitor/types/datasource_info.h"
#include "fakeazure/app_insights.h"
#include "fakeazure/certs.h"
#include "fakeazure/server.h"
#include "sdk/httpclient/transport.h"

namespace kv::azmon::loganalytics::testing {

class FakeMonitorService {
 public:
  FakeMonitorService() {
    // Set before the server and the client exist, so that TLS verification can find the test CA.
    // The 1 replaces a value already in the environment, for the whole process.
    setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
    auto server = fakeazure::Server::Start();
    if (!server) return;
    server_ = std::move(*server);
    transactions_ = std::make_unique<fakeazure::AppInsightsTransactions>(*server_);
    namespace http = sdk::httpclient;
    auto bearer = http::MiddlewareFunc("bearer", [](const Context& ctx, http::Request& req, const http::Next& next) {
      req.header.Set("Authorization", "Bearer test-token");
      return next(ctx, req);
    });
    info_.Services[kAzureMonitor] = DatasourceService{
        .URL = server_->BaseURL(),
        .HTTPClient = std::make_shared<http::Client>(http::Chain({bearer}, http::DefaultTransportNext()))};
    info_.Routes[kAzureMonitor].URL = server_->BaseURL();
    info_.Routes[kAzurePortal].URL = "https://portal.azure.localhost";
    info_.DatasourceID = 12;
    info_.DatasourceUID = "traces-uid";
    info_.DatasourceName = "Traces DS";
  }
  ~FakeMonitorService() {
    if (server_) server_->Stop();
  }

  bool ok() const { return server_ != nullptr; }
  fakeazure::Server& server() { return *server_; }
  fakeazure::AppInsightsTransactions& transactions() { return *transactions_; }
  const DatasourceInfo& info() const { return info_; }
  DatasourceInfo& info() { return info_; }

 private:
  std::unique_ptr<fakeazure::Server> server_;
  // Built on *server_ and declared after it, so it is destroyed first.
  std::unique_ptr<fakeazure::AppInsightsTransactions> transactions_;
  DatasourceInfo info_;
};

}  // namespace kv::azmon::loganalytics::testing
