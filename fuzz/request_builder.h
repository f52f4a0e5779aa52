#pragma once
// What the request-builder targets share: a datasource record built from
// mutated settings the way an instance builds it, every service's client
// replaced by one that checks each request the executor sends, and the run
// of one query through its service's executor. What must hold for every
// request: it goes to a host of the datasource's routes (the metrics batch
// API: a region under the data-plane host), its path has no dot segment,
// and its body, when there is one, is valid JSON.
//
// Input: the query document, optionally followed by a line "#settings" and
// the datasource's JSON settings (a client-secret datasource on a test cloud
// without it), then optionally a line "#answer" and the answer every request
// gets (an optional first line "<status> <content-type>", then the body).
#include <set>
#include <string>
#include <string_view>

#include "azuremonitor/executors.h"
#include "azuremonitor/instance_steps.h"
#include "azuremonitor/route_names.h"
#include "base/env.h"
#include "base/format.h"
#include "base/path_segments.h"
#include "base/url.h"
#include "fuzz_support.h"
#include "sdk/config/korvane_cfg.h"

namespace kv::fuzz {

inline constexpr char kTestCloudsConfig[] =
    R"([{"name":"FakeAzure","displayName":"Fake","aadAuthority":"https://login.localhost/","properties":{)"
    R"("resourceManager":"https://management.localhost/","logAnalytics":"https://api.loganalytics.localhost/",)"
    R"("portal":"https://portal.localhost","metricsDataPlane":"https://metrics.monitor.localhost"}}])";

inline constexpr char kDefaultSettings[] =
    R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"FakeAzure","tenantId":"t","clientId":"c"},)"
    R"("subscriptionId":"sub-1","batchAPIEnabled":true})";

class RequestChecks {
 public:
  explicit RequestChecks(const azmon::DatasourceInfo& ds) {
    for (const auto& [name, route] : ds.Routes) {
      auto u = base::ParseURL(route.URL);
      if (!u || u->host.empty()) continue;
      if (name == azmon::kAzureMonitorBatchMetrics) batch_hosts_.insert(base::ToLower(u->host));
      else hosts_.insert(base::ToLower(u->host));
    }
  }

  void Check(const sdk::httpclient::Request& req) const {
    auto u = base::ParseURL(req.url);
    fuzz::Check(u.has_value() && !u->host.empty(), "a request to no absolute URL", req.url);
    fuzz::Check(u->opaque.empty() && !u->has_user, "a request URL with an opaque part or a user", req.url);
    fuzz::Check(allowedHost(base::ToLower(u->host)), "a request to a host outside the datasource's routes", req.url);
    fuzz::Check(!base::HasDotSegment(u->path), "a request path with a dot segment", req.url);
    if (!req.body.empty()) {
      fuzz::Check(!nlohmann::json::parse(req.body, nullptr, false).is_discarded(), "a request body that is not JSON",
                  req.body);
    }
  }

 private:
  bool allowedHost(const std::string& host) const {
    if (hosts_.contains(host)) return true;
    // "<region>.<data-plane host>", the region letters and digits only.
    const size_t dot = host.find('.');
    if (dot == std::string::npos || dot == 0 || !batch_hosts_.contains(host.substr(dot + 1))) return false;
    for (char c : host.substr(0, dot)) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }

  std::set<std::string> hosts_;
  std::set<std::string> batch_hosts_;
};

// Runs the query of the input through the executor of `query_type`, with
// every request checked and answered; `default_answer` when the input has
// none.
inline void RunRequestBuilder(const uint8_t* data, size_t size, const std::string& query_type,
                              std::string_view default_answer) {
  auto [query_doc, rest] = SplitAt(Text(data, size), "#settings");
  auto [settings_doc, answer_doc] = SplitAt(rest, "#answer");
  if (rest.empty()) {
    std::tie(query_doc, answer_doc) = SplitAt(query_doc, "#answer");
  }
  const std::string json_data = settings_doc.empty() ? std::string(kDefaultSettings) : std::string(settings_doc);
  const Answer answer = ReadAnswer(answer_doc.empty() ? default_answer : answer_doc);

  const Context ctx = sdk::config::WithKorvaneConfig(
      Context::Background(),
      sdk::config::KorvaneCfg(std::map<std::string, std::string>{{"KVAZPL_AZURE_CLOUDS_CONFIG", kTestCloudsConfig}}));
  const sdk::log::Logger logger = CheckingLogger();
  auto decoded = azmon::decodeInstanceSettings(json_data);
  if (!decoded) return;
  auto azure_settings = azmon::readAzureSettings(ctx, base::MapEnv({}), logger);
  if (!azure_settings) Broken("the test cloud does not read", azure_settings.error().Message());
  const std::map<std::string, std::string> secure = {{"azureClientSecret", "Client-Secret-9d2e"}};
  auto credentials = azmon::getInstanceCredentials(decoded->JSONData, secure, *azure_settings);
  if (!credentials) return;
  auto routes = azmon::getInstanceRoutes(*azure_settings, *credentials, json_data, *decoded);
  if (!routes) return;
  azmon::DatasourceInfo ds =
      azmon::newDatasourceInfo(*credentials, std::move(*decoded), secure, 1, std::move(*routes));
  ds.DatasourceUID = "fuzz";
  ds.Namespace = "default";

  const RequestChecks checks(ds);
  auto client = std::make_shared<const sdk::httpclient::Client>(
      [&checks, &answer](const Context&, sdk::httpclient::Request& req) -> Result<sdk::httpclient::Response> {
        checks.Check(req);
        return ToResponse(answer);
      });
  for (const auto& [name, route] : ds.Routes) {
    ds.Services[name] = {.URL = route.URL, .HTTPClient = client, .Logger = logger};
  }

  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.QueryType = query_type;
  q.JSON = std::string(query_doc);
  q.Interval = std::chrono::minutes(5);
  q.MaxDataPoints = 1000;
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'714'557'600));
  q.TimeRange.To = q.TimeRange.From + std::chrono::minutes(30);

  const azmon::Executors executors = azmon::newExecutors(logger);
  const auto executor = executors.find(query_type);
  if (executor == executors.end()) Broken("no executor for the query type", query_type);
  const auto service = ds.Services.find(query_type == azmon::kAzureTraces ? azmon::kAzureTraces : query_type);
  const std::string url = service == ds.Services.end() ? std::string() : service->second.URL;
  auto resp = executor->second->ExecuteTimeSeriesQuery(ctx, {q}, ds, client, url, false);
  if (resp) {
    for (const auto& [ref, r] : resp->Responses) CheckAllEncode(r.Frames, "an executor's frame");
  }
}

}  // namespace kv::fuzz
