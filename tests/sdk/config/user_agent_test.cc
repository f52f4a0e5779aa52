#include "sdk/config/user_agent.h"

#include <gtest/gtest.h>

namespace kv::sdk::useragent {
namespace {

TEST(UserAgent, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string version, os, arch;
  } cases[] = {
      {"Korvane/10.0.0 (linux; amd64)", true, "10.0.0", "linux", "amd64"},
      {"Korvane/11.2.3-pre.45+security-01 (darwin; arm64)", true, "11.2.3-pre.45+security-01", "darwin", "arm64"},
      {"Korvane/7.5.1beta1 (windows; 386)", true, "7.5.1beta1", "windows", "386"},
      {"korvane/10.0.0 (linux; amd64)", false},
      {"KORVANE/10.0.0 (linux; amd64)", false},
      {"Korvane/10.0 (linux; amd64)", false},
      {"Korvane/10.0.0 (linux; amd64) extra", false},
      {" Korvane/10.0.0 (linux; amd64)", false},
      {"Korvane/10.0.0 (linux x; amd64)", false},
      {"Korvane/10.0.0 (linux;amd64)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "invalid user agent format");
      continue;
    }
    EXPECT_EQ(r->KorvaneVersion(), c.version);
    EXPECT_EQ(r->OS(), c.os);
    EXPECT_EQ(r->Arch(), c.arch);
    EXPECT_FALSE(r->IsUnknown());
    EXPECT_EQ(r->String(), c.text);
  }
}

TEST(UserAgent, FromContext) {
  const UserAgent unknown = FromContext(Context::Background());
  EXPECT_TRUE(unknown.IsUnknown());
  EXPECT_EQ(unknown.String(), "Korvane/0.0.0 (unknown; unknown)");

  auto parsed = Parse("Korvane/12.0.1 (linux; arm64)");
  ASSERT_TRUE(parsed.has_value());
  const UserAgent got = FromContext(WithUserAgent(Context::Background(), *parsed));
  EXPECT_FALSE(got.IsUnknown());
  EXPECT_EQ(got.KorvaneVersion(), "12.0.1");
}

}  // namespace
}  // namespace kv::sdk::useragent
