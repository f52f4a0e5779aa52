/*
 * Runs the metrics executor end to end against a fake Azure server inside the test process. SetUp
 * starts the server first and then makes the log sink, the datasource record and the executor,
 * because the record's host context asks the running server for its clouds and both loggers wrap
 * the sink. Run passes queries on with the HTTP client and URL of the record's service entry, and
 * RunBatch does so with a changed copy of the record and a new executor. MetricsRequests reads
 * back what the server recorded, and TearDown searches the captured log for the client secret.
 */
#pragma once
// The metrics executor against an in-process fakeazure: a datasource record
// whose custom cloud points at the fake, client-secret credentials the fake
// knows, and metrics queries over the demo virtual machines.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/route_names.h"
#include "base/format.h"
#include "fakeazure/metrics_batch.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/data/field.h"
#include "sdk/httpclient/transport.h"
#include "tests/support/fake_azure_app.h"
#include "tests/support/log_capture.h"

namespace kv::azmon::metrics::test {

namespace http = sdk::httpclient;
namespace data = sdk::data;
namespace backend = sdk::backend;

// The tenant, client and secret go both to the fake in SetUp and into the record in newInfo; the
// two sides agree on the credentials because both use these constants.
inline constexpr char kTenant[] = "tenant-metrics";
inline constexpr char kClient[] = "client-metrics";
inline constexpr char kSecret[] = "Metrics-Secr3t-Value";
inline constexpr char kCloud[] = "FakeAzure";
inline constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
inline constexpr char kSubName[] = "Korvane Demo Production";

// The resource URI of a virtual machine of the demo resource group.
std::string vmURI(const std::string& vm);

// A metrics query with this document over 2024-05-01 10:00 to 10:30 UTC
// with a five-minute interval.
backend::DataQuery dataQuery(const std::string& ref_id, std::string json);

// A metrics query over `vms` of the demo resource group; `extra` is merged
// into its "azureMonitor" object.
backend::DataQuery metricsQuery(const std::string& ref_id, const std::vector<std::string>& vms,
                                const std::string& metric, const std::string& extra = "");

// The values of a nullable float column.
std::vector<std::optional<double>> valuesOf(const data::Field& f);

class MetricsExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kv::test::StartFakeAzureWithApp(kTenant, kClient, kSecret);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->arm().SetMetricsFixture("Percentage CPU", "arm/metrics_vm_cpu_two_vms.json"));
    ASSERT_TRUE(server_->arm().SetMetricsFixture("Data Disk Read Bytes/sec", "arm/metrics_vm_disk_by_lun.json"));
    ASSERT_TRUE(server_->arm().SetMetricsFixture("Empty", "arm/metrics_empty.json"));
    // Made before newInfo and newExecutor, which copy this pointer into their loggers; a logger
    // made earlier would hold a null sink.
    sink_ = std::make_shared<kv::test::LogCapture>();
    info_ = newInfo(R"(,"subscriptionId":")" + std::string(kSub) + R"(")");
    executor_ = newExecutor();
  }

  void TearDown() override {
    for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  // Fills in the clock only if the caller gave none. The lambda reads now_ at each call, so a test
  // can move time by assigning now_ after the executor exists. It captures this, so the clock must
  // not be called once the fixture is gone.
  std::shared_ptr<AzureMonitorDatasource> newExecutor(AzureMonitorDatasource::Options o = {}) {
    if (!o.Clock) o.Clock = [this] { return now_; };
    return std::make_shared<AzureMonitorDatasource>(sdk::log::Logger(sink_), std::move(o));
  }

  DatasourceInfo newInfo(const std::string& extra) {
    auto info = kv::test::FakeAppDatasourceInfo(HostContext(),
                                                {.service = kAzureMonitor,
                                                 .id = 7,
                                                 .uid = "metrics-uid",
                                                 .name = "Metrics DS",
                                                 .tenant = kTenant,
                                                 .client_id = kClient,
                                                 .secret = kSecret,
                                                 .cloud = kCloud,
                                                 .extra_json = extra},
                                                sdk::log::Logger(sink_));
    EXPECT_TRUE(info) << info.error().Message();
    if (!info) return {};
    info->Namespace = "org-1";
    return *info;
  }

  Context HostContext() const {
    // Built anew for each call, so a change to host_config_ counts from the next Run. The clouds
    // entry is written last and replaces one of the same key in host_config_.
    std::map<std::string, std::string> cfg = host_config_;
    cfg["KVAZPL_AZURE_CLOUDS_CONFIG"] = server_->CustomCloudsJSON(kCloud);
    return sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(std::move(cfg)));
  }

  Result<backend::QueryDataResponse> Run(const std::vector<backend::DataQuery>& queries,
                                         const DatasourceInfo* info = nullptr) {
    const DatasourceInfo& use = info ? *info : info_;
    const DatasourceService& svc = use.Services.at(kAzureMonitor);
    return executor_->ExecuteTimeSeriesQuery(HostContext(), queries, use, svc.HTTPClient, svc.URL, false);
  }

  // The same with the batch switch and its flag on.
  backend::QueryDataResponse RunBatch(const std::vector<backend::DataQuery>& queries) {
    DatasourceInfo info = info_;
    info.Settings.BatchAPIEnabled = true;
    AzureMonitorDatasource::Options o;
    o.Flags = [](const Context&, std::string_view, bool) { return true; };
    // The new executor stays in executor_ after the call. A later Run uses it with its flags still
    // on, but with info_, whose batch switch this method leaves alone.
    executor_ = newExecutor(std::move(o));
    auto resp = Run(queries, &info);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? std::move(*resp) : backend::QueryDataResponse{};
  }

  std::vector<fakeazure::RecordedRequest> MetricsRequests() const {
    std::vector<fakeazure::RecordedRequest> out;
    for (const auto& r : server_->Requests()) {
      constexpr std::string_view kSuffix = "/providers/microsoft.insights/metrics";
      // The size check comes first because the subtraction is unsigned: a 10-character path minus
      // the 37-character suffix would wrap, and substr would throw. Case is ignored, and a path
      // that goes on after the suffix does not match.
      if (r.path.size() >= kSuffix.size() && base::EqualFold(r.path.substr(r.path.size() - kSuffix.size()), kSuffix)) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Declared first and so destroyed last, after the executor that sends requests to it.
  std::unique_ptr<fakeazure::Server> server_;
  // More host configuration sent with every call.
  std::map<std::string, std::string> host_config_;
  std::shared_ptr<kv::test::LogCapture> sink_;
  DatasourceInfo info_;
  std::shared_ptr<AzureMonitorDatasource> executor_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};


}  // namespace kv::azmon::metrics::test
