/*
 * Covers the start-up exchange between a host and a plugin: the cookie check, the choice of
 * protocol version, the line the plugin prints and the boolean forms it accepts. Each function is
 * tested alone on literal inputs, with no process started.
 */
#include "sdk/grpcplugin/handshake.h"

#include <gtest/gtest.h>

namespace kv::sdk::grpcplugin {
namespace {

TEST(MagicCookie, OnlyTheExactValuePasses) {
  EXPECT_EQ(CheckMagicCookie(kMagicCookieKey, kMagicCookieValue, "datasource"), std::nullopt);
  // A null pointer stands for an unset variable. Case and trailing blanks count, so near misses
  // are refused too.
  for (const char* env : {static_cast<const char*>(nullptr), "", "Datasource", "datasource ", "app"}) {
    auto refusal = CheckMagicCookie(kMagicCookieKey, kMagicCookieValue, env);
    ASSERT_TRUE(refusal) << (env ? env : "<unset>");
    EXPECT_EQ(*refusal, kNotForDirectUseText);
  }
  EXPECT_EQ(CheckMagicCookie("", kMagicCookieValue, "datasource"), kMisconfiguredCookieText);
  // An empty expected value is a configuration error even though the given value equals it, so two
  // empty strings never pass.
  EXPECT_EQ(CheckMagicCookie(kMagicCookieKey, "", ""), kMisconfiguredCookieText);
  EXPECT_EQ(kMagicCookieKey.size(), 19u);
  EXPECT_EQ(kMagicCookieValue.size(), 10u);
}

// The highest shared version wins: "1,2,3" against {1,2} gives 2. With nothing shared, "3" against
// {1,2} still yields 1. Unreadable entries are noted and skipped, and blanks are not trimmed.
TEST(ProtocolVersion, Negotiation) {
  const struct {
    const char* host;
    std::vector<int> own;
    int want;
    std::vector<std::string> notes;
  } cases[] = {
      {"2", {2}, 2, {}},
      {"1,x", {2}, 2, {R"(server sent invalid plugin version "x")"}},
      {"", {2}, 2, {}},
      {"1,2,3", {1, 2}, 2, {}},
      {"1", {1, 2}, 1, {}},
      {"3", {1, 2}, 1, {}},
      {"2, 3", {2, 3}, 2, {R"(server sent invalid plugin version " 3")"}},
      {"1,,2", {2}, 2, {R"(server sent invalid plugin version "")"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    EXPECT_EQ(NegotiateProtocolVersion(c.host, c.own, &notes), c.want) << c.host;
    EXPECT_EQ(notes, c.notes) << c.host;
  }
}

TEST(HandshakeLine, Fields) {
  HandshakeLine line;
  line.address = "/tmp/plugin123";
  // The certificate field keeps its separator even when empty; the multiplex field is absent
  // unless switched on.
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin123|grpc|\n");
  line.server_cert = "TUlJQg==";
  line.multiplex_field = true;
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin123|grpc|TUlJQg==|true\n");
}

TEST(ParseBool, GoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kv::sdk::grpcplugin
