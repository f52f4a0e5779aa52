// The head of an answer read line by line: interim answers, reason phrases,
// fields, and lines that are neither.
#include "sdk/httpclient/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::sdk::httpclient {
namespace {

// Each case feeds its lines in order to one Response, then compares the kind reported for each
// line and what the Response holds after the last one. The order matters because the kind of a
// blank line depends on the status read before it: kEnd after 200, kOther after 100 or after a
// status that could not be read.
TEST(ResponseHead, LinesOfAHead) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<HeadLine> kinds;
    // Stays 0 when the status is not three digits, as with "2x0", "-12" and "20"; the protocol of
    // such a line is still kept.
    int status;
    std::string reason, proto, content_type;
  };
  const std::vector<Case> cases = {
      {"a plain answer",
       {"HTTP/1.1 200 OK\r\n", "Content-Type:  application/json \r\n", "\r\n"},
       {HeadLine::kStatus, HeadLine::kField, HeadLine::kEnd},
       200, "OK", "HTTP/1.1", "application/json"},
      {"an interim answer first: its fields are dropped, its end is not the end",
       {"HTTP/1.1 100 Continue\r\n", "Content-Type: text/plain\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       {HeadLine::kStatus, HeadLine::kField, HeadLine::kOther, HeadLine::kStatus, HeadLine::kEnd},
       404, "Not Found", "HTTP/1.1", ""},
      {"HTTP/2 without a reason", {"HTTP/2.0 204\r\n", "\r\n"}, {HeadLine::kStatus, HeadLine::kEnd}, 204, "", "HTTP/2", ""},
      {"switching protocols ends the head", {"HTTP/1.1 101 Switching Protocols\n", "\n"},
       {HeadLine::kStatus, HeadLine::kEnd}, 101, "Switching Protocols", "HTTP/1.1", ""},
      {"a status that is not three digits", {"HTTP/1.1 2x0 Odd\r\n", "\r\n"}, {HeadLine::kStatus, HeadLine::kOther}, 0,
       "Odd", "HTTP/1.1", ""},
      {"a signed status", {"HTTP/1.1 -12 Odd\r\n", "\r\n"}, {HeadLine::kStatus, HeadLine::kOther}, 0, "Odd",
       "HTTP/1.1", ""},
      {"a status cut short", {"HTTP/1.1 20\r\n", "\r\n"}, {HeadLine::kStatus, HeadLine::kOther}, 0, "", "HTTP/1.1", ""},
      {"lines without a name or a colon", {"HTTP/1.1 200 OK\r\n", ": value\r\n", "garbage\r\n", "\r\n"},
       {HeadLine::kStatus, HeadLine::kOther, HeadLine::kOther, HeadLine::kEnd}, 200, "OK", "HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    std::vector<HeadLine> kinds;
    // The same resp goes into every call, so a later status line replaces what an earlier one
    // stored: after 100 and then 404, the text/plain field of the interim answer is gone.
    for (const auto& line : c.lines) kinds.push_back(ReadResponseHeadLine(resp, line));
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.reason, c.reason);
    EXPECT_EQ(resp.proto, c.proto);
    EXPECT_EQ(resp.header.Get("Content-Type"), c.content_type);
  }
}

}  // namespace
}  // namespace kv::sdk::httpclient
