// The fake's own serving behaviour that load runs depend on.
#include "fakeazure/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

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

}  // namespace
}  // namespace kv::fakeazure
