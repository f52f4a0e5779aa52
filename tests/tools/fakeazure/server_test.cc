// The fake's own serving behaviour that load runs depend on.
#include "fakeazure/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeazure/resource_graph.h"

namespace kv::fakeazure {
namespace {

// A route that names its Content-Encoding has written the body as it goes
// out: the server must not compress it again for a client that accepts
// compression ("identity" leaves the header out).
TEST(FakeAzureServer, KeepsTheEncodingARouteChose) {
  auto s = Server::Start();
  ASSERT_TRUE(s) << s.error().Message();
  const std::string body = R"({"value":[)" + std::string(4000, ' ') + "]}";
  (*s)->Route("GET", "/identity", [&](Call& c) {
    c.res.status = 200;
    c.res.set_header("Content-Encoding", "identity");
    c.res.set_content(body, "application/json");
  });
  (*s)->Route("GET", "/default", [&](Call& c) {
    c.res.status = 200;
    c.res.set_content(body, "application/json");
  });

  struct Case {
    const char* path;
    std::string encoding;  // as received
  };
  for (const Case& c : {Case{"/identity", ""}, Case{"/default", "br"}}) {
    SCOPED_TRACE(c.path);
    httplib::SSLClient client("127.0.0.1", (*s)->Port());
    client.set_ca_cert_path((*s)->CAFile().c_str());
    client.set_decompress(false);
    auto res = client.Get(c.path, {{"Accept-Encoding", "br, gzip"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
    if (c.encoding.empty()) {
      EXPECT_EQ(res->body, body);
    }
  }
}

// Pages of a set size, each naming the next by its token, the way the demo
// shows paging; a token the fake never handed out is refused.
TEST(FakeResourceGraph, ServesAnswersInPagesOfTheSetSize) {
  auto s = Server::Start();
  ASSERT_TRUE(s) << s.error().Message();
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) rows.push_back({i});
  (*s)->resourceGraph().SetAnswer(
      "", nlohmann::json{{"totalRecords", 5}, {"data", {{"columns", {{{"name", "n"}, {"type", "long"}}}}, {"rows", rows}}}}
              .dump());
  (*s)->resourceGraph().SetPageSize(2);

  httplib::SSLClient client("127.0.0.1", (*s)->Port());
  client.set_ca_cert_path((*s)->CAFile().c_str());
  auto ask = [&](const std::string& token) {
    nlohmann::json body = {{"query", "Resources"}, {"options", {{"resultFormat", "table"}}}};
    if (!token.empty()) body["options"]["$skipToken"] = token;
    return client.Post(std::string(kResourceGraphPath) + "?api-version=2021-06-01-preview",
                       {{"Authorization", "Bearer t"}}, body.dump(), "application/json");
  };
  std::vector<nlohmann::json> got;
  std::string token;
  do {
    auto res = ask(token);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    const auto page = nlohmann::json::parse(res->body);
    got.push_back(page["data"]["rows"]);
    EXPECT_EQ(page["count"], page["data"]["rows"].size());
    EXPECT_EQ(page["totalRecords"], 5);
    token = page.value("$skipToken", "");
    ASSERT_LE(got.size(), 3u);
  } while (!token.empty());
  EXPECT_EQ(got, (std::vector<nlohmann::json>{{{0}, {1}}, {{2}, {3}}, {{4}}}));

  for (const std::string bad : {"fakeazure-rows-5", "fakeazure-rows-0", "fakeazure-rows-x", "other"}) {
    SCOPED_TRACE(bad);
    auto res = ask(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

}  // namespace
}  // namespace kv::fakeazure
