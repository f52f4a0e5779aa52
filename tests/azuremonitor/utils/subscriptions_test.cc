/*
 * Checks how the default subscription is chosen and how the list behind it is parsed. The parser
 * is fed bodies directly. The lookup runs through a fixture whose HTTP client is a lambda: it
 * records each request and returns whatever answer the test has stored, so no network is used. A
 * configured id ends the lookup early; otherwise the list is fetched, parsed and its first id
 * returned, and a failure at each of these steps has its own message and source.
 */
#include "azuremonitor/utils/subscriptions.h"

#include <gtest/gtest.h>

#include "azuremonitor/route_names.h"
#include "sdk/backend/error_source.h"

namespace kv::azmon::utils {
namespace {

using sdk::httpclient::Request;
using sdk::httpclient::Response;

TEST(ParseSubscriptions, ReadsTheIdsInOrder) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // An entry without an id still takes its place as an empty string, so positions match the
  // answer. An object with no value list, such as an error answer, parses as an empty list and not
  // as a failure.
  const std::vector<Case> cases = {
      {"two", R"({"value":[{"subscriptionId":"sub-a","displayName":"A"},{"subscriptionId":"sub-b"}],"count":{"type":"Total","value":2}})",
       {"sub-a", "sub-b"}},
      {"keys in any case", R"({"Value":[{"SUBSCRIPTIONID":"sub-c"}]})", {"sub-c"}},
      {"entry without id", R"({"value":[{"displayName":"x"},{"subscriptionId":"sub-d"}]})", {"", "sub-d"}},
      {"error answer", R"({"error":{"code":"AuthorizationFailed","message":"no"}})", {}},
      {"empty list", R"({"value":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = ParseSubscriptions(Response{.status = 200, .body = c.body}, sdk::log::Logger());
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(*ids, c.want);
  }
  // Unlike a missing list, a wrong type is an error: value must be an array, its entries objects,
  // and each subscriptionId present a string.
  for (std::string bad : {"", "<html>", R"({"value":{"subscriptionId":"x"}})", R"({"value":[{"subscriptionId":7}]})",
                          R"({"value":["sub-a"]})"}) {
    EXPECT_FALSE(ParseSubscriptions(Response{.status = 200, .body = bad}, sdk::log::Logger())) << bad;
  }
}

class DefaultSubscription : public ::testing::Test {
 protected:
  DefaultSubscription() {
    info_.Routes[kAzureMonitor].URL = "http://127.0.0.1:9";
    info_.Services[kAzureMonitor].URL = "http://127.0.0.1:9";
    // The lambda captures this and reads answer_ when it is called, so a test can set or change
    // the answer after the fixture is built. The client must not be used once the fixture is gone.
    info_.Services[kAzureMonitor].HTTPClient =
        std::make_shared<sdk::httpclient::Client>([this](const Context&, Request& req) -> Result<Response> {
          requests_.push_back(req);
          return answer_;
        });
  }
  DatasourceInfo info_;
  Result<Response> answer_;
  // Holds copies, so they stay valid after the call returns. GoogleTest builds a new fixture for
  // each test, so the list starts empty.
  std::vector<Request> requests_;
};

TEST_F(DefaultSubscription, SettingWinsWithoutRequest) {
  info_.Settings.SubscriptionId = "configured-sub";
  auto sub = GetFirstSubscriptionOrDefault(Context::Background(), info_, sdk::log::Logger());
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, "configured-sub");
  EXPECT_TRUE(requests_.empty());
}

TEST_F(DefaultSubscription, FirstListedSubscription) {
  answer_ = Response{.status = 200, .body = R"({"value":[{"subscriptionId":"first"},{"subscriptionId":"second"}]})"};
  auto sub = GetFirstSubscriptionOrDefault(Context::Background(), info_, sdk::log::Logger());
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(*sub, "first");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "GET");
  EXPECT_EQ(requests_[0].url, "http://127.0.0.1:9/subscriptions?api-version=2020-01-01");
}

TEST_F(DefaultSubscription, FailuresCarryTheirSource) {
  struct Case {
    std::string name;
    Result<Response> answer;
    std::string message;
    ErrorSource source;
  };
  // The status code does not decide these results. The 502 fails because its body is not JSON,
  // which counts as the plugin's error. The 403 body is valid JSON without a list, so it ends as
  // an empty result, counted as downstream.
  const std::vector<Case> cases = {
      {"send failure", Fail("dial tcp 127.0.0.1:9: connection refused"),
       "failed to retrieve subscriptions: dial tcp 127.0.0.1:9: connection refused", ErrorSource::kDownstream},
      {"unreadable answer", Response{.status = 502, .body = "<html>bad gateway</html>"},
       "failed to parse subscriptions: invalid JSON at byte 1", ErrorSource::kPlugin},
      {"error answer lists nothing", Response{.status = 403, .body = R"({"error":{"code":"AuthorizationFailed"}})"},
       "no subscriptions were found", ErrorSource::kDownstream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same client serves each row; only the stored answer changes.
    answer_ = c.answer;
    auto sub = GetFirstSubscriptionOrDefault(Context::Background(), info_, sdk::log::Logger());
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().Message(), c.message);
    EXPECT_EQ(SourceInChain(sub.error()), c.source);
  }
}

}  // namespace
}  // namespace kv::azmon::utils
