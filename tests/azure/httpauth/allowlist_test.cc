/*
 * Checks that an allowlist built from endpoint patterns admits a URL only when scheme, host and
 * port all match, and that a pattern it cannot use is refused at construction. Matching is a table
 * that builds a list and parses a URL for each row; the second test covers unusual URLs and the
 * error texts.
 */
#include "azure/httpauth/allowlist.h"

#include <gtest/gtest.h>

namespace kv::azure::httpauth {
namespace {

struct Case {
  std::vector<std::string> patterns;
  std::string url;
  bool allowed;
};

TEST(Allowlist, Matching) {
  // The leading wildcard needs at least one label in its place, so the bare host requires an entry
  // of its own.
  const std::vector<std::string> route = {"https://management.azure.com", "https://*.management.azure.com"};
  const std::vector<std::string> nested = {"https://*.*.vault.azure.net"};
  // A leading wildcard may span several labels, as a.b does before management, while one in the
  // middle stands for exactly one: a.*.example.com takes a.b but not a.b.c. A missing port means
  // the scheme's default, so :443 matches the https pattern and :8443 does not.
  const Case cases[] = {
      {route, "https://management.azure.com/subscriptions", true},
      {route, "https://management.azure.com:443/x", true},
      {route, "https://a.b.management.azure.com/x", true},
      {route, "https://MANAGEMENT.Azure.com/x", true},
      {route, "https://A.Management.Azure.COM/x", true},
      {route, "http://management.azure.com/x", false},
      {route, "https://management.azure.com:8443/x", false},
      {route, "https://management.azure.com.evil.example/x", false},
      {route, "https://evilmanagement.azure.com/x", false},
      {route, "HTTPS://management.azure.com/x", true},  // the parser lower-cases the scheme
      {{"https://*.example.com"}, "https://example.com/", false},
      {{"https://a.*.example.com"}, "https://a.b.example.com/", true},
      {{"https://a.*.example.com"}, "https://a.b.c.example.com/", false},
      {{"http://localhost:8080"}, "http://localhost:8080/", true},
      {{"http://localhost:8080"}, "http://localhost/", false},
      // Nested wildcard whose first label is "*": anchored on "vault", the
      // host must hold as many labels from there as the whole pattern, so
      // two labels in front of the fixed ones are refused.
      {nested, "https://x.y.vault.azure.net/", false},
      {nested, "https://y.vault.azure.net/", false},
      {nested, "https://x.y.vault.azure.net.evil.example/", false},
      {{"https://*.a.*.example.com"}, "https://p.a.q.example.com/", true},
      {{"https://*.a.*.example.com"}, "https://a.q.example.com/", false},
  };
  for (const auto& c : cases) {
    auto list = Allowlist::New(c.patterns);
    ASSERT_TRUE(list) << list.error().Message();
    auto url = base::ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(list->IsAllowed(*url), c.allowed) << c.url << " against " << c.patterns[0];
  }
}

TEST(Allowlist, RefusesWhatCannotBeMatched) {
  auto list = Allowlist::New({"https://example.com"});
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->IsAllowed(nullptr));
  EXPECT_FALSE(list->IsAllowed(*base::ParseURL("/relative/path")));
  // Parses, but leaves no host to compare.
  EXPECT_FALSE(list->IsAllowed(*base::ParseURL("https:///nohost")));

  auto bad_scheme = Allowlist::New({"ftp://example.com"});
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().Message(), "invalid allow endpoint 'ftp://example.com': scheme 'ftp' requires explicit port");
  // With the port spelled out the same scheme is accepted, as no default is needed.
  EXPECT_TRUE(Allowlist::New({"ftp://example.com:21"}));
  auto unparsable = Allowlist::New({"https://exa mple.com"});
  ASSERT_FALSE(unparsable);
  // Only the prefix is compared, so the parser's wording may change.
  EXPECT_TRUE(unparsable.error().Message().starts_with("invalid allow endpoint: ")) << unparsable.error().Message();
  // A port must be a number: "any port" cannot be written as a pattern.
  auto any_port = Allowlist::New({"https://*.example.com:*"});
  ASSERT_FALSE(any_port);
  EXPECT_EQ(any_port.error().Message(),
            R"(invalid allow endpoint: parse "https://*.example.com:*": invalid port ":*" after host)");
}

}  // namespace
}  // namespace kv::azure::httpauth
