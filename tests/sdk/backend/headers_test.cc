/*
 * Checks the common header view over two storage forms: a flat map with one string per name for
 * queries and health checks, and a map of value lists for resource calls. Reading, setting and
 * deleting go through the same functions for both and ignore the case of names.
 */
#include "sdk/backend/headers.h"

#include <gtest/gtest.h>

namespace kv::sdk::backend {
namespace {

TEST(FlatHeaderView, HoldsOnlyForwardedHeaders) {
  QueryDataRequest req;
  // Of four entries two are headers: one has the http_ prefix, which the view strips, and
  // Authorization is recognised by its own name. The other two are host data and stay out.
  req.Headers = {{"http_X-Custom-Header", "custom"},
                 {"Authorization", "Bearer token"},
                 {"FromAlert", "true"},
                 {"queryGroupId", "g1"}};
  const base::Header view = GetHTTPHeaders(req);
  ASSERT_EQ(view.map().size(), 2u);
  EXPECT_EQ(view.Get("X-Custom-Header"), "custom");
  EXPECT_EQ(view.Get("Authorization"), "Bearer token");
  EXPECT_FALSE(view.Has("FromAlert"));
}

TEST(FlatHeaderView, RecognisesNamesInAnyCase) {
  CheckHealthRequest req;
  req.Headers = {{"authorization", "a"}, {"x-id-token", "id"}, {"cookie", "c=1; d=2"}};
  const base::Header view = GetHTTPHeaders(req);
  EXPECT_EQ(view.Get("Authorization"), "a");
  EXPECT_EQ(view.Get("X-Id-Token"), "id");
  ASSERT_NE(view.Values("Cookie"), nullptr);
  // The cookie text stays one value; it is not split at the semicolon.
  EXPECT_EQ(*view.Values("Cookie"), std::vector<std::string>{"c=1; d=2"});
}

TEST(FlatHeaderView, SetGetDelete) {
  QueryDataRequest req;
  SetHTTPHeader(req, "X-Trace", "t1");
  // A name outside the recognised set is stored with the prefix, without which the view would not
  // show it.
  EXPECT_EQ(req.Headers.at("http_X-Trace"), "t1");
  EXPECT_EQ(GetHTTPHeader(req, "x-trace"), "t1");

  req.Headers["Authorization"] = "Bearer a";
  // Deleting has to find both storage forms: the bare name here, the prefixed one in the next
  // call.
  DeleteHTTPHeader(req, "authorization");
  EXPECT_FALSE(req.Headers.contains("Authorization"));
  DeleteHTTPHeader(req, "X-Trace");
  EXPECT_TRUE(req.Headers.empty());
  DeleteHTTPHeader(req, "missing");  // no effect, no failure
}

TEST(ResourceHeaderView, CanonicalNamesAndReplacement) {
  CallResourceRequest req;
  req.Headers = {{"accept", {"a", "b"}}, {"X-Other", {"o"}}};
  const base::Header view = GetHTTPHeaders(req);
  ASSERT_NE(view.Values("Accept"), nullptr);
  EXPECT_EQ(*view.Values("Accept"), (std::vector<std::string>{"a", "b"}));

  // The two values under "accept" give way to one, whatever case the caller uses.
  SetHTTPHeader(req, "ACCEPT", "json");
  EXPECT_EQ(GetHTTPHeaders(req).map().at("Accept"), std::vector<std::string>{"json"});
  EXPECT_EQ(req.Headers.size(), 2u) << "the differently-cased entry is replaced, not kept beside";
  DeleteHTTPHeader(req, "x-other");
  EXPECT_EQ(GetHTTPHeader(req, "X-Other"), "");
}

}  // namespace
}  // namespace kv::sdk::backend
