#pragma once
// The fake Entra ID side of fakeazure: the token endpoint of every tenant
// (client credentials with a secret, a certificate-signed assertion or a
// federated assertion), the instance metadata identity endpoint, the App
// Service identity endpoint, the workload-identity assertion service and the
// host's user-identity token endpoint. It checks what it receives the way
// the real parties do and issues opaque tokens it can look up again.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv::fakeazure {

class Server;

// Paths of the parties on the server.
inline constexpr char kIMDSTokenPath[] = "/metadata/identity/oauth2/token";
inline constexpr char kAppServiceTokenPath[] = "/msi/token";
inline constexpr char kAssertionMintPath[] = "/v1/mint";
inline constexpr char kUserTokenPath[] = "/user-identity/token";
// "/<tenant>/oauth2/v2.0/token" under the authority BaseURL() + "/".
std::string TenantTokenPath(const std::string& tenant);

struct App {
  std::string tenant;
  std::string client_id;
  std::string secret;           // accepted client secret, if any
  std::string certificate_pem;  // certificate whose key signs client assertions, if any
  std::set<std::string> federated_assertions;  // accepted federated tokens (workload identity)
};

// What an issued access token stands for.
struct IssuedToken {
  std::string issuer;  // "entra", "imds", "appservice", "user-identity"
  std::string tenant;
  std::string client_id;  // app or managed identity ("system" for the system identity)
  std::string scope;      // scope or resource
  std::string subject;    // the user for user-identity tokens
};

struct UserTokenEndpoint {
  std::string client_id;
  std::string client_secret;               // for client_secret_post
  std::string managed_identity_client_id;  // for managed-identity client assertions
  std::string audience;                    // resource of the managed-identity assertion
  int64_t expires_in = 3600;               // 0: answer without "expires_in"
};

class Entra {
 public:
  explicit Entra(Server& server);

  void AddApp(App app);
  // Seconds until expiry of the tokens issued from now on.
  void SetTokenLifetime(std::chrono::seconds lifetime);

  // Managed identities of the fake machine.
  void EnableSystemIdentity(bool on);
  void AddUserAssignedIdentity(const std::string& client_id);
  // The secret that the App Service endpoint expects in X-IDENTITY-HEADER.
  const std::string& AppServiceSecret() const { return app_service_secret_; }

  // The caller token the assertion service expects ("" accepts any caller).
  void SetAssertionCallerToken(const std::string& token);
  // Stacks named by the X-Korvane-Stack header of assertion requests.
  std::vector<std::string> AssertionStacks() const;

  void SetUserTokenEndpoint(UserTokenEndpoint config);

  std::optional<IssuedToken> Lookup(const std::string& access_token) const;
  // Tokens issued so far, by issuer.
  int IssuedCount(const std::string& issuer) const;
  // Every access token issued so far (for checks that none leaks).
  std::vector<std::string> IssuedTokens() const;

 private:
  void install();
  std::string issue(IssuedToken what);

  Server& server_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, App>> apps_;  // tenant -> client ID -> app
  std::chrono::seconds lifetime_{3600};
  bool system_identity_ = false;
  std::set<std::string> user_identities_;
  std::string app_service_secret_;
  std::string assertion_caller_token_;
  std::vector<std::string> assertion_stacks_;
  UserTokenEndpoint user_endpoint_;
  std::map<std::string, IssuedToken> issued_;
};

}  // namespace kv::fakeazure
