#pragma once
// A datasource instance built from real settings against an in-process
// fakeazure: client-secret credentials the fake's Entra ID knows, a custom
// cloud whose services live on the fake, and a log capture. For tests of
// what the instance sends and answers (resource calls, health checks).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "azuremonitor/datasource.h"
#include "fakeazure/server.h"
#include "sdk/backend/records.h"
#include "tests/support/log_capture.h"

namespace kv::test {

// What the host received from one resource call, the messages joined.
struct ResourceAnswer {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  int messages = 0;

  // The first value of a header, or "" when absent.
  std::string Header(const std::string& name) const;
};

class FakeAzureDatasourceTest : public ::testing::Test {
 protected:
  static constexpr char kTenant[] = "tenant-ds";
  static constexpr char kClient[] = "client-ds";
  static constexpr char kSecret[] = "Datasource-Secr3t-Value";
  static constexpr char kCloud[] = "FakeAzure";

  void SetUp() override;
  // Fails the test when a line logged so far holds the client secret.
  void TearDown() override;

  // The call context of the host: its configuration names the fake's cloud.
  Context HostContext() const;
  // Settings with the client secret `secret`; `extra` is appended to the
  // JSON settings' members (",\"subscriptionId\":\"...\"").
  sdk::backend::DataSourceInstanceSettings Settings(const std::string& extra = "",
                                                    const std::string& secret = kSecret) const;
  std::shared_ptr<azmon::DataSource> Build(const std::string& extra = "", const std::string& secret = kSecret);

  // Serves one resource call on `ds` the way the host sends it: `target`
  // is the path below the datasource's resources, with "?query" if any.
  ResourceAnswer CallResource(azmon::DataSource& ds, const std::string& method, const std::string& target,
                              const std::string& body = "",
                              const std::map<std::string, std::vector<std::string>>& headers = {});

  std::unique_ptr<fakeazure::Server> server_;
  std::shared_ptr<LogCapture> logs_;
  azmon::DatasourceOptions options_;
};

}  // namespace kv::test
