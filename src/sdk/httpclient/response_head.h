#pragma once
// The head of an HTTP answer as libcurl hands it over, one line at a time:
// status lines (a new one after each 1xx answer), header fields, and the
// blank line that ends the head.
#include <string_view>

#include "sdk/httpclient/http.h"

namespace kv::sdk::httpclient {

enum class HeadLine {
  kStatus,  // a status line: a new answer begins, earlier fields are dropped
  kField,   // a header field, added to the answer
  kEnd,     // the blank line after the head of the final answer
  kOther,   // the end of an interim (1xx) head, or a line that is neither
};

// Reads one line (with or without its line break) into `resp`.
HeadLine ReadResponseHeadLine(Response& resp, std::string_view line);

}  // namespace kv::sdk::httpclient
