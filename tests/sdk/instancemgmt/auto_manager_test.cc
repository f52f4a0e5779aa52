#include "sdk/instancemgmt/auto_manager.h"

#include <gtest/gtest.h>

#include "sdk/backend/error_source.h"
#include "sdk/datasource/instance_provider.h"
#include "sdk/instancemgmt/standard_manager.h"

namespace kv::sdk::instancemgmt {
namespace {

using namespace backend;

// Offers only health checks.
class HealthOnly : public Instance, public CheckHealthHandler {
 public:
  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{.Status = HealthStatus::kOk, .Message = "fine"};
  }
};

PluginContext DS() {
  PluginContext p;
  p.DataSourceInstanceSettings = DataSourceInstanceSettings{.ID = 1, .UID = "a"};
  return p;
}

std::shared_ptr<Manager> ManagerFor(datasource::InstanceFactoryFunc f) {
  return std::make_shared<Manager>(std::make_shared<StandardManager>(datasource::NewInstanceProvider(std::move(f))));
}

void ExpectUnimplemented(const Error& err) {
  EXPECT_EQ(err.Message(), "unimplemented");
  ASSERT_NE(err.Facts(), nullptr);
  EXPECT_EQ(err.Facts()->grpc_code, 12);
}

TEST(AutomaticHandler, OperationsTheInstanceLacksAreUnimplemented) {
  auto m = ManagerFor([](const Context&, const DataSourceInstanceSettings&) -> Result<InstancePtr> {
    return std::make_shared<HealthOnly>();
  });
  auto health = m->CheckHealth(Context::Background(), CheckHealthRequest{.PluginContext = DS()});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Message, "fine");

  QueryDataRequest q{.PluginContext = DS(), .Queries = {DataQuery{.RefID = "A"}}};
  auto query = m->QueryData(Context::Background(), q);
  ASSERT_FALSE(query);
  ExpectUnimplemented(query.error());
  auto resource = m->CallResource(Context::Background(), CallResourceRequest{.PluginContext = DS()},
                                  [](const CallResourceResponse&) { return kv::Status{}; });
  ASSERT_FALSE(resource);
  ExpectUnimplemented(resource.error());
  auto sub = m->SubscribeStream(Context::Background(), SubscribeStreamRequest{.PluginContext = DS()});
  ASSERT_FALSE(sub);
  ExpectUnimplemented(sub.error());
}

TEST(AutomaticHandler, InstancesThatCannotBeBuilt) {
  struct Case {
    const char* name;
    Error build_error;
    std::vector<std::string> refs;
    bool query_answers;  // answered under the first refID instead of failing
  };
  const Case cases[] = {
      {"error with a source, two queries", DownstreamError(Error::New("invalid client secret")), {"A", "B"}, true},
      {"plain error", Error::New("invalid settings"), {"A", "B"}, false},
      {"error with a source, no query", PluginError(Error::New("invalid settings")), {}, false},
  };
  for (const Case& c : cases) {
    auto m = ManagerFor([&](const Context&, const DataSourceInstanceSettings&) -> Result<InstancePtr> {
      return Fail(c.build_error);
    });
    QueryDataRequest q{.PluginContext = DS()};
    for (const auto& r : c.refs) q.Queries.push_back(DataQuery{.RefID = r});
    auto query = m->QueryData(Context::Background(), q);
    ASSERT_EQ(query.has_value(), c.query_answers) << c.name;
    if (c.query_answers) {
      ASSERT_EQ(query->Responses.size(), 1u) << c.name;
      const DataResponse& a = query->Responses.at("A");
      EXPECT_EQ(a.Error.Message(), c.build_error.Message());
      EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);
    } else {
      EXPECT_EQ(query.error().Message(), c.build_error.Message()) << c.name;
    }

    auto health = m->CheckHealth(Context::Background(), CheckHealthRequest{.PluginContext = DS()});
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->Status, HealthStatus::kError);
    EXPECT_EQ(health->Message, c.build_error.Message());

    auto resource = m->CallResource(Context::Background(), CallResourceRequest{.PluginContext = DS()},
                                    [](const CallResourceResponse&) { return kv::Status{}; });
    ASSERT_FALSE(resource) << c.name;
    EXPECT_EQ(resource.error().Message(), c.build_error.Message());
  }
}

}  // namespace
}  // namespace kv::sdk::instancemgmt
