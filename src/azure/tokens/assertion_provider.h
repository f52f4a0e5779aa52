#pragma once
// The client of the workload-identity assertion service: it asks the
// service to mint a signed client assertion for a tenant and client, naming
// itself with a caller token (fixed, or read from a file on every use) and
// the request's stack.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httpclient/http.h"

namespace kv::azure::tokens {

class AssertionProvider {
 public:
  virtual ~AssertionProvider() = default;
  virtual Result<std::string> GetAssertion(const Context& ctx, const std::string& tenant_id,
                                           const std::string& client_id) = 0;
};
using AssertionProviderPtr = std::shared_ptr<AssertionProvider>;

// Both check the assertion URL: https, or http for localhost,
// host.docker.internal and loopback addresses only.
Result<AssertionProviderPtr> NewHTTPAssertionProvider(const std::string& assertion_url, const std::string& caller_token,
                                                      const std::string& stack_id, sdk::httpclient::Next http);
Result<AssertionProviderPtr> NewHTTPAssertionProviderWithTokenFile(const std::string& assertion_url,
                                                                   const std::string& caller_token_file,
                                                                   const std::string& stack_id,
                                                                   sdk::httpclient::Next http);

// A new HTTP client with the assertion service's 10-second time limit.
Result<sdk::httpclient::Next> NewAssertionHTTPClient();

}  // namespace kv::azure::tokens
