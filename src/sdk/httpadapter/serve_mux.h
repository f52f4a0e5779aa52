#pragma once
// A path router for in-process HTTP handlers. Patterns are exact paths or,
// ending in "/", whole subtrees; the longest matching pattern serves. Paths
// are matched in their escaped form, as the host wrote them.
//
// Before matching, a path that is not clean (repeated slashes, "." or ".."
// segments) is redirected (301) to its clean form, and a subtree root named
// without its trailing slash is redirected to the root with it. A path that
// no pattern matches is answered 404 "404 page not found".
#include <map>
#include <string>
#include <string_view>

#include "sdk/httpadapter/http_handler.h"

namespace kv::sdk::httpadapter {

class ServeMux : public Handler {
 public:
  // Registering an empty pattern, a null handler or a pattern twice is a
  // programming error (std::logic_error).
  void Handle(const std::string& pattern, HandlerPtr handler);
  void HandleFunc(const std::string& pattern, HandlerFunc::Fn fn);

  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  // The handler of the longest pattern matching `path`, or null.
  const HandlerPtr* match(std::string_view path) const;
  std::map<std::string, HandlerPtr, std::less<>> handlers_;
};

// The clean form of a request path: a leading "/", no repeated slashes, "."
// and ".." resolved, a trailing slash kept.
std::string CleanRequestPath(std::string_view path);

// Answers `status` (a 3xx) with "Location: <location>"; a GET gets a short
// HTML body naming the new place, as browsers expect.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Answers 404 "404 page not found" as plain text.
void NotFound(ResponseWriter& w);

}  // namespace kv::sdk::httpadapter
