/*
 * Checks the text DescribeCheckHealthResult makes from a health result: one status line, then
 * indented lines taken from the details. Each row compares the whole output, so stray spaces or a
 * missing newline fail too.
 */
#include "hostsim/health_command.h"

#include <gtest/gtest.h>

namespace hostsim {
namespace {

using kv::sdk::backend::CheckHealthResult;
using kv::sdk::backend::HealthStatus;

TEST(CheckHealthOutput, StatusMessageAndDetailLines) {
  // In the raw string \n is still a JSON escape, so it takes parsing to turn verboseMessage into
  // three lines; JSON without that key, or text that is not JSON, is shown as it stands.
  struct Case {
    std::string name;
    CheckHealthResult result;
    std::string want;
  } cases[] = {
      {"bare", {HealthStatus::kOk, "", ""}, "CheckHealth: status=OK\n"},
      {"message", {HealthStatus::kOk, "Successfully connected.", ""},
       "CheckHealth: status=OK message=Successfully connected.\n"},
      {"verbose lines",
       {HealthStatus::kError, "One or more health checks failed.",
        R"({"verboseMessage": "1. ok\n2. say \"hi\"\n3. C:\\x" })"},
       "CheckHealth: status=ERROR message=One or more health checks failed.\n  1. ok\n  2. say \"hi\"\n  3. C:\\x\n"},
      {"other details", {HealthStatus::kUnknown, "m", R"({"other":1})"},
       "CheckHealth: status=UNKNOWN message=m\n  details: {\"other\":1}\n"},
      {"details not JSON", {HealthStatus::kError, "m", "plain"}, "CheckHealth: status=ERROR message=m\n  details: plain\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeCheckHealthResult(c.result), c.want) << c.name;
  }
}

}  // namespace
}  // namespace hostsim
