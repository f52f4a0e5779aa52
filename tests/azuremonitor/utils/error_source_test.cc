/*
 * Checks how an error is marked as the plugin's or the downstream service's fault. One path
 * derives the source from an HTTP status code and puts status text and body into the message. The
 * other copies the source found in one error's chain onto a second, unrelated error. Both are read
 * back with SourceInChain, which gives no value when the chain holds no source.
 */
#include "azuremonitor/utils/error_source.h"

#include <gtest/gtest.h>

#include "sdk/backend/error_source.h"

namespace kv::azmon::utils {
namespace {

TEST(CreateResponseErrorFromStatusCode, MessageAndSourceByStatus) {
  Error e404 = CreateResponseErrorFromStatusCode(404, "404 Not Found", R"({"error":{"code":"ResourceNotFound"}})");
  EXPECT_EQ(e404.Message(), R"(request failed, status: 404 Not Found, body: {"error":{"code":"ResourceNotFound"}})");
  EXPECT_EQ(SourceInChain(e404), ErrorSource::kDownstream);

  Error e413 = CreateResponseErrorFromStatusCode(413, "413 Request Entity Too Large", "");
  EXPECT_EQ(e413.Message(), "request failed, status: 413 Request Entity Too Large, body: ");
  EXPECT_EQ(SourceInChain(e413), ErrorSource::kPlugin);

  // The split follows no numeric range: 501 is the plugin's while 500 and 502 are downstream, and
  // 415 is downstream between 414 and 416. A new code needs its own decision.
  for (int code : {405, 406, 412, 413, 414, 416, 417, 426, 431, 501}) {
    EXPECT_EQ(SourceInChain(CreateResponseErrorFromStatusCode(code, "x", "")), ErrorSource::kPlugin) << code;
  }
  for (int code : {400, 401, 403, 404, 409, 415, 429, 500, 502, 503, 504}) {
    EXPECT_EQ(SourceInChain(CreateResponseErrorFromStatusCode(code, "x", "")), ErrorSource::kDownstream) << code;
  }
}

TEST(ApplySourceFromError, TakesTheSourceFoundInTheOtherChain) {
  const Error target = Error::New("query failed");
  struct Case {
    std::string name;
    Error source_err;
    std::optional<ErrorSource> want;
  };
  // Two rows wrap this same error, so the source comes from the wrappers around it and not from
  // the error itself.
  const Error plain = Error::New("plain");
  const std::vector<Case> cases = {
      {"downstream deep in the chain",
       Error::Wrap("outer", Error::Wrap("middle", sdk::backend::DownstreamError(Error::New("timeout")))),
       ErrorSource::kDownstream},
      {"plugin", Error::Wrap("outer", sdk::backend::PluginError(plain)), ErrorSource::kPlugin},
      {"the first source wins", sdk::backend::PluginError(sdk::backend::DownstreamError(plain)), ErrorSource::kPlugin},
      {"no source", Error::Wrap("outer", plain), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = ApplySourceFromError(target, c.source_err);
    EXPECT_EQ(got.Message(), "query failed");
    EXPECT_EQ(SourceInChain(got), c.want);
    // The source is added around target, not in place of it, so code that matches on target still
    // finds it.
    EXPECT_TRUE(Is(got, target));
    if (!c.want) {
      EXPECT_EQ(got, target);  // unchanged
    }
  }
  EXPECT_TRUE(sdk::backend::IsDownstreamError(ApplySourceFromError(target, cases[0].source_err)));
}

}  // namespace
}  // namespace kv::azmon::utils
