/*
 * Checks metricsRequestURL, which joins a base URL, a query's path and its encoded parameters. The
 * first two tests take the wanted URL or error from parsedMetricsRequestURL and require
 * metricsRequestURL to agree on success, on the exact URL and on the exact message. The last test
 * compares with literal strings instead, so for a usual request a mistake shared by both functions
 * would show there.
 */
#include "azuremonitor/metrics/request_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::azmon::metrics {
namespace {

// Every pairing of base URLs and query paths, of the usual shapes and of
// every kind the parser treats specially, gives the URL (or the error)
// that parsing and joining every time gives. Each pairing runs twice, so
// that the second meets the base the first left behind.
TEST(MetricsRequestURL, SameAsParsingEveryTime) {
  const std::vector<std::string> bases = {
      "https://management.azure.com", "https://management.azure.com/", "http://127.0.0.1:8443",
      "https://arm.localhost:1/", "HTTPS://management.azure.com", "https://Management.Azure.com",
      "https://user@host.localhost", "https://host.localhost/base", "https://host.localhost/base/",
      "https://host.localhost//", "https://host.localhost/?x=1", "https://host.localhost#f",
      "https://host.localhost?", "https://[::1]:8080", "https://host.localhost:bad", "https://h%41st.localhost",
      "https://", "host.localhost", "/relative", "mailto:x", "", "https://host.localhost/%zz",
      "https://host\x01.localhost"};
  // The first two literals have no comma between them and form one long path. The second path
  // lacks the leading slash, so that the join with bases ending with and without "/" is covered
  // both ways.
  const std::vector<std::string> paths = {
      "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/vm/providers/"
      "microsoft.insights/metrics",
      "subscriptions/s/providers/microsoft.insights/metrics", "/a//b", "/a/./b", "/a/../b", "/a/b/", "/a/.",
      "/a/..", "/", "", "/..", "/a b/c?d#e", "/a%2Fb", "/caf\xc3\xa9", "/a;b,c/$&+:=@"};
  // No parameters at all and one pair with empty name and value are separate cases: the second
  // list is not empty.
  const std::vector<types::QueryParams> params = {
      {}, {{"api-version", "2021-05-01"}, {"timespan", "a/b"}, {"$filter", "x eq 'y z'"}}, {{"", ""}}};
  // 23 bases, 15 paths and 3 parameter lists make 1035 pairings, so 2070 calls of
  // metricsRequestURL.
  for (const auto& base : bases) {
    for (const auto& path : paths) {
      for (const auto& p : params) {
        types::AzureMonitorQuery q;
        q.URL = path;
        q.Params = p;
        const auto want = parsedMetricsRequestURL(base, q);
        for (int round = 0; round < 2; ++round) {
          const auto got = metricsRequestURL(base, q);
          SCOPED_TRACE("base " + base + " path " + path + " query " + p.Encode());
          // This has to stop the test on a mismatch: the branches below choose between *got and
          // got.error() by looking at want alone.
          ASSERT_EQ(got.has_value(), want.has_value()) << (got ? *got : got.error().Message());
          if (want) {
            EXPECT_EQ(*got, *want);
          } else {
            EXPECT_EQ(got.error().Message(), want.error().Message());
          }
        }
      }
    }
  }
}

// A path holding any one byte value, at its start, inside a segment and
// alone in one, reads as parsing makes of it.
TEST(MetricsRequestURL, EveryByteInThePathAsParsingMakesOfIt) {
  const std::vector<std::string> bases = {"https://management.azure.com", "https://host.localhost/base/"};
  const types::QueryParams params = {{"api-version", "2021-05-01"}};
  for (const auto& base : bases) {
    for (int b = 0; b < 256; ++b) {
      // Built from a count and a char so that byte 0 stays a one-character string; a C string
      // would end before it.
      const std::string c(1, static_cast<char>(b));
      // With "/" as the byte these are "//a", "/a/b/c", "/a//" and "/a///b"; with "." the last two
      // hold a dot segment.
      for (const std::string& path : {c + "/a", "/a" + c + "b/c", "/a/" + c, "/a/" + c + "/b"}) {
        types::AzureMonitorQuery q;
        q.URL = path;
        q.Params = params;
        const auto want = parsedMetricsRequestURL(base, q);
        const auto got = metricsRequestURL(base, q);
        SCOPED_TRACE("base " + base + " byte " + std::to_string(b) + " path " + path);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
          EXPECT_EQ(*got, *want);
        } else {
          EXPECT_EQ(got.error().Message(), want.error().Message());
        }
      }
    }
  }
}

TEST(MetricsRequestURL, UsualRequest) {
  types::AzureMonitorQuery q;
  q.URL = "/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/my app/providers/microsoft.insights/metrics";
  q.Params = {{"metricnames", "Requests"}, {"api-version", "2021-05-01"}};
  const auto url = metricsRequestURL("https://management.azure.com/", q);
  ASSERT_TRUE(url) << url.error().Message();
  // The base ends in "/" and the path starts with one, yet a single slash joins them. The space in
  // "my app" becomes %20, and api-version comes first although it was listed second, since the
  // parameters are ordered by name.
  EXPECT_EQ(*url,
            "https://management.azure.com/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/my%20app/"
            "providers/microsoft.insights/metrics?api-version=2021-05-01&metricnames=Requests");
  const auto relative = metricsRequestURL("management.azure.com", q);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(),
            "failed to create request: the base URL \"management.azure.com\" is not absolute");
}

}  // namespace
}  // namespace kv::azmon::metrics
