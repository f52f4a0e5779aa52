// The path router: which handler serves, and what is answered before any
// handler runs (redirects of unclean paths and bare subtree roots, 404).
#include "sdk/httpadapter/serve_mux.h"

#include <gtest/gtest.h>

#include "sdk/httpadapter/resource_adapter.h"

namespace kv::sdk::httpadapter {
namespace {

using backend::CallResourceRequest;
using backend::CallResourceResponse;

// What one routed call led to. An empty handler means that the mux answered by itself.
struct Served {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  std::string handler;  // which pattern's handler ran, "" for none
  std::string path;     // the path that handler saw
};

// Sends one request through a fresh mux with two nested subtrees and one exact path, so no case
// depends on an earlier one.
Served serve(const std::string& method, const std::string& path, const std::string& url_query = "") {
  Served out;
  auto mux = std::make_shared<ServeMux>();
  for (const char* pattern : {"/azuremonitor/", "/azuremonitor/deep/", "/exact"}) {
    // `out` is captured by reference and filled while CallResource runs. `pattern` is copied,
    // since the loop variable changes, and it points to a string literal that stays valid.
    mux->HandleFunc(pattern, [&out, pattern](ResponseWriter& w, const Request& r) {
      out.handler = pattern;
      out.path = r.Path;
      w.Write("served");
    });
  }
  CallResourceRequest req;
  req.Method = method;
  req.Path = path;
  // Routing goes by req.Path; this URL is there to supply the query.
  req.URL = "http://127.0.0.1:3000/api/datasources/uid/x/resources/" + path + url_query;
  auto st = ResourceAdapter(mux).CallResource(Context::Background(), req, [&](const CallResourceResponse& r) {
    out.status = r.Status;
    out.headers = r.Headers;
    // Bodies are appended but status and headers are overwritten, which fits here because the
    // handlers write once and never flush.
    out.body += r.Body;
    return kv::Status();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// A pattern ending in a slash covers everything below it, and the longer one wins:
// "/azuremonitor/deep/x" matches both subtrees and goes to "/azuremonitor/deep/".
TEST(ServeMux, LongestPatternServes) {
  struct Case {
    std::string path, handler;
  } cases[] = {
      {"/azuremonitor/subscriptions", "/azuremonitor/"},
      {"/azuremonitor/", "/azuremonitor/"},
      {"/azuremonitor/deep/x", "/azuremonitor/deep/"},
      {"/exact", "/exact"},
      // Encoded dots are not path syntax: they reach the handler decoded.
      {"/azuremonitor/%2e%2e/x", "/azuremonitor/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Served s = serve("GET", c.path);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.handler, c.handler);
    EXPECT_EQ(s.body, "served");
  }
  // Cleaning looks at the path before decoding, so "%2e%2e" causes no redirect, and the handler is
  // given a path with real dots in it. A handler must not assume that its path is free of "..".
  EXPECT_EQ(serve("GET", "/azuremonitor/%2e%2e/x").path, "/azuremonitor/../x");
}

// In each case the query is carried over, and ".." is resolved first:
// "/azuremonitor/x/../../exact" becomes "/exact". Surplus ".." stops at the root, and the target
// need not match a pattern, as "/etc/passwd" shows.
TEST(ServeMux, UncleanPathsAndBareRootsAreRedirected) {
  struct Case {
    std::string method, path, query, location, body;
  } cases[] = {
      {"GET", "/azuremonitor", "", "/azuremonitor/", "<a href=\"/azuremonitor/\">Moved Permanently</a>.\n\n"},
      {"GET", "/azuremonitor", "?a=1&b=2", "/azuremonitor/?a=1&b=2",
       "<a href=\"/azuremonitor/?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"POST", "/azuremonitor", "", "/azuremonitor/", ""},
      {"GET", "/azuremonitor//subscriptions", "", "/azuremonitor/subscriptions", ""},
      {"GET", "/azuremonitor/./subscriptions/", "", "/azuremonitor/subscriptions/", ""},
      {"GET", "/azuremonitor/x/../../exact", "?q=1", "/exact?q=1", ""},
      {"DELETE", "/azuremonitor/../../../etc/passwd", "", "/etc/passwd", ""},
      // A blank never reaches the Location header as is.
      {"GET", "/azuremonitor/a b/../c d", "", "/azuremonitor/c%20d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Served s = serve(c.method, c.path, c.query);
    EXPECT_EQ(s.status, 301);
    EXPECT_EQ(s.handler, "") << "no handler runs for a redirected path";
    // operator[] adds an empty list for a missing header, so a lost Location fails this size check
    // instead of breaking the next line.
    ASSERT_EQ(s.headers["Location"].size(), 1u);
    EXPECT_EQ(s.headers["Location"][0], c.location);
    // An empty body in the table means "not compared" for GET. The check further down covers POST
    // and DELETE, which must get no HTML.
    if (!c.body.empty()) {
      EXPECT_EQ(s.body, c.body);
      EXPECT_EQ(s.headers["Content-Type"], std::vector<std::string>{"text/html; charset=utf-8"});
    }
    if (c.method == "POST" || c.method == "DELETE") {
      EXPECT_EQ(s.body, "");
    }
  }
}

// Matching respects case and whole segments. "/exact" has no trailing slash and so does not cover
// "/exact/more", and "/azuremonitorx/" is not below "/azuremonitor/".
TEST(ServeMux, PathsOutsideThePatternsAreNotFound) {
  for (const std::string path : {"/", "/azure", "/AzureMonitor/subscriptions", "/exact/more", "/azuremonitorx/"}) {
    SCOPED_TRACE(path);
    Served s = serve("GET", path);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "404 page not found\n");
    EXPECT_EQ(s.headers["Content-Type"], std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(s.headers["X-Content-Type-Options"], std::vector<std::string>{"nosniff"});
    EXPECT_EQ(s.handler, "");
  }
}

// A duplicate pattern, an empty pattern and a null handler each throw at registration, so a wrong
// route table shows up at start rather than on a request.
TEST(ServeMux, RegistrationMistakesAreProgrammingErrors) {
  ServeMux mux;
  mux.HandleFunc("/a/", [](ResponseWriter&, const Request&) {});
  EXPECT_THROW(mux.HandleFunc("/a/", [](ResponseWriter&, const Request&) {}), std::logic_error);
  EXPECT_THROW(mux.Handle("", std::make_shared<HandlerFunc>([](ResponseWriter&, const Request&) {})),
               std::logic_error);
  EXPECT_THROW(mux.Handle("/b/", nullptr), std::logic_error);
}

}  // namespace
}  // namespace kv::sdk::httpadapter
