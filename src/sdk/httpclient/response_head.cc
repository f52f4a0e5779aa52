/*
 * Parses an HTTP response head line by line into a Response that the caller keeps between calls. A
 * status line resets that object, later field lines add to it, and a blank line is judged by the
 * status stored so far, so lines must arrive in order.
 */
#include "sdk/httpclient/response_head.h"

#include <algorithm>
#include <string>

#include "base/format.h"

namespace kv::sdk::httpclient {

HeadLine ReadResponseHeadLine(Response& resp, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp.header = base::Header();
    resp.status = 0;
    resp.reason.clear();
    const size_t sp = line.find(' ');
    resp.proto = std::string(line.substr(0, sp));
    if (resp.proto == "HTTP/2.0") resp.proto = "HTTP/2";
    if (sp != std::string_view::npos) {
      const std::string_view rest = line.substr(sp + 1);
      // Exactly three digits: no sign, no blank.
      const std::string_view code = rest.substr(0, 3);
      // "HTTP/1.1 20" leaves a two-character code, so the status stays 0 and a following blank
      // line does not count as the end.
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
      resp.reason = rest.size() > 4 ? std::string(base::TrimSpace(rest.substr(4))) : std::string();
    }
    return HeadLine::kStatus;
  }
  if (line.empty()) return resp.status >= 200 || resp.status == 101 ? HeadLine::kEnd : HeadLine::kOther;
  const size_t colon = line.find(':');
  // A line that starts with a colon has no field name and is not added.
  if (colon == std::string_view::npos || colon == 0) return HeadLine::kOther;
  resp.header.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
  return HeadLine::kField;
}

}  // namespace kv::sdk::httpclient
