#pragma once
// A fakeazure server for tests of the datasource: services under
// *.azure.localhost and one client-secret app registered with its Entra ID;
// and the instance of a datasource that signs in as that app.
#include <cstdint>
#include <memory>
#include <string>

#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"
#include "fakeazure/server.h"
#include "sdk/log/logger.h"

namespace kv::test {

// `options` may set anything but the service domain.
Result<std::unique_ptr<fakeazure::Server>> StartFakeAzureWithApp(const std::string& tenant,
                                                                const std::string& client_id,
                                                                const std::string& secret,
                                                                fakeazure::Server::Options options = {});

// A client-secret datasource of the fake's app.
struct FakeAppDatasource {
  std::string service;  // the one service the instance serves
  int64_t id = 1;
  std::string uid;
  std::string name;
  std::string tenant;
  std::string client_id;
  std::string secret;
  std::string cloud = "FakeAzure";  // named by the host configuration of the call
  std::string extra_json;           // appended to the settings' members (",\"k\":v")
};

// The instance the plugin builds for `d` under `host_ctx`, with its own token
// cache and a plain transport to Entra ID.
Result<azmon::types::DatasourceInfo> FakeAppDatasourceInfo(const Context& host_ctx, const FakeAppDatasource& d,
                                                           sdk::log::Logger logger);

// The same for a fixture that cannot go on without it: a failure is the
// test's, and an empty record comes back.
azmon::types::DatasourceInfo ExpectFakeAppDatasourceInfo(const Context& host_ctx, const FakeAppDatasource& d,
                                                         sdk::log::Logger logger);

}  // namespace kv::test
