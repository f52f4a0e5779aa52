/*
 * Asks an assertion service for a signed client assertion: a JSON POST naming the tenant and
 * client, answered with a token or an error code. The two provider factories check the service URL
 * first and then build the same class, giving it either a fixed caller token or the path of a
 * token file. A provider is not changed after construction, so what differs from call to call is
 * the content of the token file and the stack found in the context.
 */
#include "azure/tokens/assertion_provider.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "azure/tokens/token_cache.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "sdk/backend/error_source.h"
#include "sdk/httpclient/transport.h"

namespace kv::azure::tokens {

namespace {

namespace http = sdk::httpclient;

constexpr int64_t kMaxAnswerBytes = 1 << 20;
// The file is read up to one byte beyond this limit, so that 65536 bytes still pass while 65537
// are seen as too large instead of being cut short unnoticed.
constexpr size_t kMaxCallerTokenBytes = 64 << 10;

bool isLoopbackIP(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Result<std::string> checkAssertionURL(const std::string& raw) {
  auto u = base::ParseURL(raw);
  if (!u) return Fail(Error::Wrap("invalid workload identity assertion URL", u.error()));
  const std::string host = base::ToLower(u->Hostname());
  if (host.empty()) return Fail("invalid workload identity assertion URL: missing host");
  // The comparison needs the lower-case host made above; otherwise "LocalHost" would be refused
  // over http.
  const bool http_allowed = host == "localhost" || host == "host.docker.internal" || isLoopbackIP(host);
  if (u->scheme != "https" && !(u->scheme == "http" && http_allowed)) {
    return Fail(
        "invalid workload identity assertion URL: it must use https; http is only allowed for localhost and "
        "host.docker.internal");
  }
  // The mint path is appended with its own leading slash, so trailing ones are dropped here: a
  // base ending in "/a//" becomes "/a" and the request goes to "/a/v1/mint".
  std::string base = raw;
  while (base.ends_with("/")) base.pop_back();
  return base;
}

// The size is checked before trimming, so surrounding white space counts towards the limit.
// Trimming keeps a final newline of the file out of the Authorization header.
Result<std::string> readCallerTokenFile(const std::string& path) {
  auto content = base::ReadFileUpTo(path, kMaxCallerTokenBytes + 1);
  if (!content) return Fail(Error::Wrap("read workload identity caller token file", content.error()));
  if (content->size() > kMaxCallerTokenBytes) return Fail("workload identity caller token file is too large");
  std::string token(base::TrimSpace(*content));
  if (token.empty()) return Fail("workload identity caller token file is empty");
  return token;
}

class HTTPAssertionProvider : public AssertionProvider {
 public:
  HTTPAssertionProvider(std::string base_url, std::string caller_token, std::string caller_token_file,
                        std::string stack_id, http::Next client)
      : base_url_(std::move(base_url)),
        caller_token_(std::move(caller_token)),
        caller_token_file_(std::move(caller_token_file)),
        stack_id_(std::move(stack_id)),
        client_(std::move(client)) {}

  Result<std::string> GetAssertion(const Context& ctx, const std::string& tenant_id,
                                   const std::string& client_id) override {
    // A configured file takes precedence over the fixed token. It is read on every call, so a
    // replaced token is used from the next call on; if it cannot be read, nothing is sent.
    std::string caller = caller_token_;
    if (!caller_token_file_.empty()) {
      auto t = readCallerTokenFile(caller_token_file_);
      if (!t) return Fail(t.error());
      caller = *t;
    }
    http::Request req;
    req.method = "POST";
    req.url = base_url_ + "/v1/mint";
    req.body = nlohmann::json{{"client_id", client_id}, {"tenant_id", tenant_id}}.dump();
    req.header.Set("Content-Type", "application/json");
    // An empty caller token is allowed with the fixed form; the request then carries no
    // Authorization header.
    if (!caller.empty()) req.header.Set("Authorization", "Bearer " + caller);
    // The stack of the current request wins over the one given at construction. When both are
    // empty the header is left out.
    std::string stack = StackOfRequest(ctx);
    if (stack.empty()) stack = stack_id_;
    if (!stack.empty()) req.header.Set("X-Korvane-Stack", stack);
    req.max_response_bytes = kMaxAnswerBytes;

    auto resp = client_(ctx, req);
    if (!resp) {
      // An oversized answer is reported without the downstream mark that the other client errors
      // get.
      if (Is(resp.error(), http::ErrResponseTooLarge())) {
        return Fail(Error::Wrap("read workload identity assertion response", resp.error()));
      }
      return Fail(sdk::backend::DownstreamError(Error::Wrap("request workload identity assertion", resp.error())));
    }
    // Parsed before the status is looked at because both outcomes use the document. A parse
    // failure is an error only for status 200; otherwise the message falls back to the HTTP
    // status.
    auto doc = base::ParseJSON(resp->body);
    if (resp->status == 200) {
      if (!doc) return Fail(Error::Wrap("decode workload identity assertion response", doc.error()));
      std::string token;
      if (!doc->is_object()) return Fail("decode workload identity assertion response: the answer is not a JSON object");
      // A missing or null token leaves the string empty and ends in the empty-token error below; a
      // value of another type gets its own message.
      if (const auto* t = base::FindMember(*doc, "token"); t && !t->is_null()) {
        if (!t->is_string()) return Fail("decode workload identity assertion response: \"token\" is not a string");
        token = t->get<std::string>();
      }
      if (token.empty()) return Fail("assertion service returned an empty token");
      return token;
    }
    std::string code, message;
    if (doc && doc->is_object()) {
      const auto* c = base::FindMember(*doc, "code");
      const auto* m = base::FindMember(*doc, "message");
      if (c && c->is_string()) code = c->get<std::string>();
      if (m && m->is_string()) message = m->get<std::string>();
    }
    // Code "denied" with message "no access" gives "assertion service returned denied: no access".
    // Without a code the message is dropped too and the HTTP status is reported.
    if (code.empty()) return Fail("assertion service returned " + resp->Status());
    return Fail("assertion service returned " + code + ": " + message);
  }

 private:
  std::string base_url_;
  std::string caller_token_;
  std::string caller_token_file_;
  std::string stack_id_;
  http::Next client_;
};

}  // namespace

Result<AssertionProviderPtr> NewHTTPAssertionProvider(const std::string& assertion_url, const std::string& caller_token,
                                                      const std::string& stack_id, http::Next client) {
  if (assertion_url.empty()) return Fail("workload identity assertion URL is not configured");
  auto base = checkAssertionURL(assertion_url);
  if (!base) return Fail(base.error());
  return AssertionProviderPtr(std::make_shared<HTTPAssertionProvider>(*base, caller_token, "", stack_id, std::move(client)));
}

// Only the path is checked here. The file itself is first opened by GetAssertion, so a missing
// file shows up there and not at construction.
Result<AssertionProviderPtr> NewHTTPAssertionProviderWithTokenFile(const std::string& assertion_url,
                                                                   const std::string& caller_token_file,
                                                                   const std::string& stack_id, http::Next client) {
  if (assertion_url.empty()) return Fail("workload identity assertion URL is not configured");
  if (caller_token_file.empty()) return Fail("workload identity caller token file is not configured");
  auto base = checkAssertionURL(assertion_url);
  if (!base) return Fail(base.error());
  return AssertionProviderPtr(
      std::make_shared<HTTPAssertionProvider>(*base, "", caller_token_file, stack_id, std::move(client)));
}

Result<http::Next> NewAssertionHTTPClient() {
  http::TransportOptions o = http::PlainTransportOptions();
  o.Timeouts.Timeout = std::chrono::seconds(10);
  auto t = http::Transport::New(std::move(o));
  if (!t) return Fail(t.error());
  return (*t)->AsNext();
}

}  // namespace kv::azure::tokens
