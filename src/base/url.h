#pragma once
// URL parsing and writing with the rules of Go's net/url, which the Azure
// endpoint settings are written against: scheme and host are split off, the
// path stays in its escaped form, and a URL writes back as it was read.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::base {

struct URL {
  std::string scheme;     // lower case
  std::string opaque;     // "mailto:x" style URLs: everything after the scheme
  std::string user_info;  // raw text before '@' in the authority
  bool has_user = false;
  std::string host;       // host or host:port
  std::string path;       // escaped path
  std::string raw_query;  // without '?'
  bool force_query = false;  // '?' present with an empty query
  std::string fragment;   // without '#'

  // The host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port, or "" when there is none.
  std::string Port() const;
  std::string String() const;
};

// Parses an absolute or relative URL. Errors read
// `parse "<url>": <reason>`.
Result<URL> ParseURL(std::string_view raw);

// A URL cut after its authority: `head` is "scheme://authority" (a scheme of
// letters only), `rest` the path, query and fragment that follow.
struct URLHead {
  std::string_view head;
  std::string_view rest;
};
// Where the authority that starts at `from` ends: the index of the first
// '/', '?' or '#' from there on, or the text's size.
size_t AuthorityEnd(std::string_view url, size_t from);
// The cut, or nothing when the URL does not start with such a head.
std::optional<URLHead> SplitURLHead(std::string_view raw);
// Whether the rest of a cut URL lets it parse: ParseURL(head + rest) then
// succeeds exactly when ParseURL(head) does, with the same scheme, user and
// host. Checks for what can fail in the rest alone: control bytes, and
// broken escapes in the path.
bool URLRestParses(std::string_view rest);

// `url` without its trailing slashes, so that a path can be appended to a
// base URL ("https://host/" + "/x") without a doubled slash.
std::string_view TrimTrailingSlashes(std::string_view url);

// The shortest path equivalent to `p`: repeated slashes removed, "." and ".."
// resolved, no trailing slash (except the root); "" gives ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty
// gives "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace kv::base
