/*
 * Obtains Entra ID access tokens over HTTP. The factories at the end check their input, fill in
 * defaults and build one of two credentials: ConfidentialClient posts a client-credentials form,
 * to which a callback adds the proof of identity, while ManagedIdentity sends a GET to an identity
 * endpoint of the platform. Both then share the same path: send, a check for status 200, and
 * parseTokenAnswer. Tokens are not cached here, so a repeated GetToken makes a new request. Bad
 * answers from the service are marked as downstream errors; configuration mistakes are not.
 */
#include "azure/tokens/entra_client.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/time_math.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/crypto/crypto.h"
#include "sdk/httpclient/transport.h"

namespace kv::azure::tokens {

namespace {

namespace http = sdk::httpclient;

// 1,048,576 bytes; bounds both the token answers and the federated token file.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr size_t kMaxErrorBodyInMessage = 4096;
constexpr auto kAssertionLifetime = std::chrono::minutes(10);

// Fills only what is empty, so applying it twice is harmless. Some factories do so, because they
// need env or now before newConfidentialClient applies it again.
EntraClientOptions withDefaults(EntraClientOptions o) {
  if (!o.http) o.http = http::DefaultTransportNext();
  if (!o.env) o.env = base::ProcessEnv();
  if (!o.now) o.now = SystemNow;
  return o;
}

// An empty value counts as not set, and so does a missing variable, which yields "". Needs o.env,
// so withDefaults must have run before.
std::string envOr(const EntraClientOptions& o, const std::string& value, const char* name) {
  if (!value.empty()) return value;
  return o.env(name).value_or("");
}

Error downstream(Error e) { return sdk::backend::DownstreamError(e); }

// Tenant IDs become part of a URL path: only the characters of GUIDs and
// domain names are accepted.
Status checkTenant(const std::string& name, const std::string& tenant) {
  // "my-tenant.example" passes; "a/b" fails, since its slash would change the path of the token
  // URL. An empty ID fails too.
  bool ok = !tenant.empty();
  for (char c : tenant) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) ok = false;
  }
  if (!ok) return Fail(name + ": invalid tenant ID " + base::Quote(tenant));
  return {};
}

Result<std::string> normalizeAuthority(const std::string& name, std::string authority) {
  if (authority.empty()) authority = kPublicCloudAuthority;
  auto u = base::ParseURL(authority);
  if (!u || u->host.empty()) return Fail(name + ": invalid authority host " + base::Quote(authority));
  // Secrets and assertions travel to the authority: never in clear text.
  if (u->scheme != "https") return Fail(name + ": the authority host must use https");
  if (!authority.ends_with("/")) authority += "/";
  return authority;
}

// The body of an error answer, on one line, bounded.
std::string oneLine(std::string_view body) {
  std::string out(body.substr(0, kMaxErrorBodyInMessage));
  for (char& c : out) {
    // Each character is replaced on its own, so a CR LF pair leaves two spaces.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(base::TrimSpace(out));
}

Error authenticationFailed(const std::string& name, const http::Response& resp) {
  std::string msg = name + ": authentication failed: " + resp.Status();
  if (const std::string body = oneLine(resp.body); !body.empty()) msg += ": " + body;
  return downstream(Error::New(std::move(msg)));
}

// Reads a count of seconds given as a number or as text: 3599, 3599.9 and "3599" all give 3599.
// Text with anything after the digits, such as "12x", gives nothing, as do empty text and other
// JSON types.
std::optional<int64_t> integerOf(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Out-of-range numbers are clamped: a cast would be undefined.
    const double d = v.get<double>();
    if (std::isnan(d)) return std::nullopt;
    // The bounds lie just inside the int64 range, which ends near 9.22e18, so the cast below
    // cannot overflow.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole text must have been consumed. For digits beyond the range strtoll returns the
    // nearest limit, which matches the clamping of floats above.
    if (end && *end == '\0') return n;
  }
  return std::nullopt;
}

// {"access_token": ..., "expires_in": seconds} or {"expires_on": Unix seconds}.
Result<AccessToken> parseTokenAnswer(const std::string& name, const http::Response& resp, Time now) {
  auto parsed = base::ParseJSON(resp.body);
  if (!parsed || !parsed->is_object()) {
    return Fail(downstream(Error::New(name + ": authentication failed: the token answer is not a JSON object")));
  }
  const nlohmann::json& j = *parsed;
  AccessToken tok;
  // A token of another JSON type is left empty here and so meets the same refusal as a missing
  // one.
  if (auto it = j.find("access_token"); it != j.end() && it->is_string()) tok.Token = it->get<std::string>();
  if (tok.Token.empty()) {
    return Fail(downstream(Error::New(name + ": authentication failed: the token answer holds no access token")));
  }
  std::optional<int64_t> expires_in, expires_on;
  if (auto it = j.find("expires_in"); it != j.end()) expires_in = integerOf(*it);
  if (auto it = j.find("expires_on"); it != j.end()) expires_on = integerOf(*it);
  // A positive expires_in wins, as it counts from our own clock: with `now` at 12:00:00, 3599
  // gives 12:59:59. The absolute expires_on is used otherwise. When neither is positive, ExpiresOn
  // stays at the zero time, meaning unknown.
  if (expires_in && *expires_in > 0) {
    // The saturating sum matters because integerOf can return the largest int64, which would
    // overflow a plain addition.
    tok.ExpiresOn = base::AddSaturating(now, std::chrono::seconds(*expires_in));
  } else if (expires_on && *expires_on > 0) {
    tok.ExpiresOn = base::AddSaturating(Time(), std::chrono::seconds(*expires_on));
  }
  return tok;
}

// Returns a response of any status; callers must check it themselves, because only transport and
// body failures become errors here.
Result<http::Response> send(const std::string& name, const EntraClientOptions& o, const Context& ctx, http::Request req) {
  req.max_response_bytes = kMaxAnswerBytes;
  auto resp = o.http(ctx, req);
  if (!resp) {
    // The context's own end is not a failure of Entra ID.
    if (Is(resp.error(), ErrCanceled()) || Is(resp.error(), ErrDeadlineExceeded())) {
      return Fail(Error::Wrap(name + ": authentication failed", resp.error()));
    }
    return Fail(downstream(Error::Wrap(name + ": authentication failed", resp.error())));
  }
  // The status can be good although reading the body failed; stopping here keeps callers from
  // parsing an incomplete answer.
  if (resp->body_error) return Fail(Error::Wrap(name + ": authentication failed", resp->body_error));
  return resp;
}

// Blank scopes are dropped and the rest kept as written: {"a", " ", "b"} gives "a b". The result
// is empty when nothing is left, which the caller refuses.
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (base::TrimSpace(s).empty()) continue;
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The client-credentials grant with one form of client authentication.
class ConfidentialClient : public TokenCredential {
 public:
  // Fills in the client authentication fields of one request.
  using Authenticate = std::function<Status(const Context&, const std::string& token_url, base::URLValues&)>;

  ConfidentialClient(std::string name, std::string authority, std::string tenant, std::string client_id,
                     Authenticate auth, EntraClientOptions o)
      : name_(std::move(name)),
        token_url_(authority + tenant + "/oauth2/v2.0/token"),
        client_id_(std::move(client_id)),
        auth_(std::move(auth)),
        o_(std::move(o)) {}

  Result<AccessToken> GetToken(const Context& ctx, const std::vector<std::string>& scopes) override {
    const std::string scope = joinScopes(scopes);
    if (scope.empty()) return Fail(name_ + ": a token request needs at least one scope");
    base::URLValues form;
    form.Set("grant_type", "client_credentials");
    form.Set("client_id", client_id_);
    form.Set("scope", scope);
    // Called for every request, so that short-lived proofs are fresh. It gets the token URL
    // because a signed assertion names it as its audience. If it fails, nothing is sent.
    if (auto st = auth_(ctx, token_url_, form); !st) return Fail(st.error());
    http::Request req;
    req.method = "POST";
    req.url = token_url_;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.header.Set("Accept", "application/json");
    req.body = form.Encode();
    // Taken before sending, so the time spent waiting for the answer makes the computed expiry too
    // early rather than too late.
    const Time now = o_.now();
    auto resp = send(name_, o_, ctx, std::move(req));
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(authenticationFailed(name_, *resp));
    return parseTokenAnswer(name_, *resp, now);
  }

 private:
  std::string name_;
  std::string token_url_;
  std::string client_id_;
  Authenticate auth_;
  EntraClientOptions o_;
};

// The common end of the factories that use a form: a bad tenant, client ID or authority is
// reported when the credential is made, not at the first token request.
Result<TokenCredentialPtr> newConfidentialClient(const std::string& name, const std::string& authority,
                                                 const std::string& tenant, const std::string& client_id,
                                                 ConfidentialClient::Authenticate auth, EntraClientOptions o) {
  if (auto st = checkTenant(name, tenant); !st) return Fail(st.error());
  if (client_id.empty()) return Fail(name + ": a client ID is required");
  auto auth_host = normalizeAuthority(name, authority);
  if (!auth_host) return Fail(auth_host.error());
  return TokenCredentialPtr(
      std::make_shared<ConfidentialClient>(name, *auth_host, tenant, client_id, std::move(auth), withDefaults(std::move(o))));
}

// A client assertion: a JWT signed with the certificate's key, for the token
// endpoint it is sent to, valid for ten minutes.
Result<std::string> signedAssertion(const ClientCertificate& cert, const std::string& token_url,
                                    const std::string& client_id, Time now) {
  // 16 random bytes, written below as 32 hex digits, give each assertion an ID of its own.
  auto jti = sdk::crypto::RandomBytes(16);
  if (!jti) return Fail(jti.error());
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", cert.Thumbprint()}};
  // Issuer and subject are both the client, which vouches for itself. With iat at 1000, nbf is
  // 1000 and exp is 1600.
  nlohmann::json claims = {{"aud", token_url},
                           {"exp", iat + std::chrono::duration_cast<std::chrono::seconds>(kAssertionLifetime).count()},
                           {"iat", iat},
                           {"iss", client_id},
                           {"jti", base::Hex(*jti)},
                           {"nbf", iat},
                           {"sub", client_id}};
  // The signature covers these exact bytes, so the same string is reused for the result; dumping
  // the JSON a second time is avoided.
  const std::string signing_input =
      sdk::crypto::Base64URLEncode(header.dump()) + "." + sdk::crypto::Base64URLEncode(claims.dump());
  auto sig = cert.SignRS256(signing_input);
  if (!sig) return Fail(sig.error());
  return signing_input + "." + sdk::crypto::Base64URLEncode(*sig);
}

Result<std::string> readTokenFile(const std::string& path) {
  // Reads one byte beyond the limit, so that a file of exactly the limit can be told from a larger
  // one.
  auto content = base::ReadFileUpTo(path, kMaxAnswerBytes + 1);
  if (!content) return Fail(Error::Wrap("WorkloadIdentityCredential: cannot read the federated token file", content.error()));
  if (content->size() > kMaxAnswerBytes) return Fail("WorkloadIdentityCredential: the federated token file is too large");
  std::string token(base::TrimSpace(*content));
  if (token.empty()) return Fail("WorkloadIdentityCredential: the federated token file is empty");
  return token;
}

class ManagedIdentity : public TokenCredential {
 public:
  // The environment is read once, here; later changes do not reach an existing credential. o_ is
  // initialized before the body runs, and its env must be set, which the factory sees to.
  ManagedIdentity(std::string client_id, EntraClientOptions o) : client_id_(std::move(client_id)), o_(std::move(o)) {
    app_service_endpoint_ = o_.env("IDENTITY_ENDPOINT").value_or("");
    app_service_header_ = o_.env("IDENTITY_HEADER").value_or("");
    imds_host_ = o_.env("AZURE_POD_IDENTITY_AUTHORITY_HOST").value_or("");
    if (imds_host_.empty()) imds_host_ = "http://169.254.169.254";
    if (imds_host_.find("://") == std::string::npos) imds_host_ = "http://" + imds_host_;
    while (imds_host_.ends_with("/")) imds_host_.pop_back();
  }

  Result<AccessToken> GetToken(const Context& ctx, const std::vector<std::string>& scopes) override {
    static const std::string name = "ManagedIdentityCredential";
    std::vector<std::string> named;
    for (const auto& s : scopes) {
      if (!base::TrimSpace(s).empty()) named.push_back(s);
    }
    // These endpoints take a single resource instead of a scope list, so several scopes cannot be
    // expressed. Blank ones were dropped above and do not count.
    if (named.size() != 1) return Fail(name + ": a token request must name exactly one scope");
    std::string resource = named.front();
    if (resource.ends_with("/.default")) resource.resize(resource.size() - std::string_view("/.default").size());

    http::Request req;
    req.method = "GET";
    std::string query;
    // Both variables are needed to choose the App Service endpoint; with only one of them set, the
    // instance metadata service is asked.
    if (!app_service_endpoint_.empty() && !app_service_header_.empty()) {
      query = "api-version=2019-08-01&resource=" + base::QueryEscape(resource);
      if (!client_id_.empty()) query += "&client_id=" + base::QueryEscape(client_id_);
      // The endpoint may already carry a query, in which case the parameters are joined with "&".
      req.url = app_service_endpoint_ + (app_service_endpoint_.find('?') == std::string::npos ? "?" : "&") + query;
      req.header.Set("X-IDENTITY-HEADER", app_service_header_);
    } else {
      query = "api-version=2018-02-01&resource=" + base::QueryEscape(resource);
      if (!client_id_.empty()) query += "&client_id=" + base::QueryEscape(client_id_);
      req.url = imds_host_ + "/metadata/identity/oauth2/token?" + query;
      // The metadata service rejects requests that lack this header.
      req.header.Set("Metadata", "true");
    }
    req.header.Set("Accept", "application/json");
    const Time now = o_.now();
    auto resp = send(name, o_, ctx, std::move(req));
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(authenticationFailed(name, *resp));
    return parseTokenAnswer(name, *resp, now);
  }

 private:
  std::string client_id_;
  EntraClientOptions o_;
  std::string app_service_endpoint_;
  std::string app_service_header_;
  std::string imds_host_;
};

}  // namespace

// The secret is copied into the callback, which outlives the arguments of this call. An empty one
// is refused at once instead of at the first token request.
Result<TokenCredentialPtr> NewClientSecretCredential(const std::string& authority, const std::string& tenant_id,
                                                     const std::string& client_id, const std::string& secret,
                                                     EntraClientOptions options) {
  static const std::string name = "ClientSecretCredential";
  if (secret.empty()) return Fail(name + ": a client secret is required");
  return newConfidentialClient(
      name, authority, tenant_id, client_id,
      [secret](const Context&, const std::string&, base::URLValues& form) -> Status {
        form.Set("client_secret", secret);
        return {};
      },
      std::move(options));
}

Result<TokenCredentialPtr> NewClientCertificateCredential(const std::string& authority, const std::string& tenant_id,
                                                          const std::string& client_id, ClientCertificatePtr certificate,
                                                          EntraClientOptions options) {
  static const std::string name = "ClientCertificateCredential";
  if (!certificate) return Fail(name + ": a certificate and its private key are required");
  // Must come before the copy of `now`: an empty clock function would throw when the callback
  // calls it.
  options = withDefaults(std::move(options));
  NowFunc now = options.now;
  return newConfidentialClient(
      name, authority, tenant_id, client_id,
      [certificate, client_id, now](const Context&, const std::string& token_url, base::URLValues& form) -> Status {
        // A new assertion is signed for each token request, so its ten minutes start close to its
        // use.
        auto assertion = signedAssertion(*certificate, token_url, client_id, now());
        if (!assertion) return Fail(Error::Wrap(name + ": cannot build the client assertion", assertion.error()));
        form.Set("client_assertion_type", kClientAssertionType);
        form.Set("client_assertion", *assertion);
        return {};
      },
      std::move(options));
}

Result<TokenCredentialPtr> NewClientAssertionCredential(const std::string& tenant_id, const std::string& client_id,
                                                        AssertionFunc assertion, EntraClientOptions options) {
  static const std::string name = "ClientAssertionCredential";
  if (!assertion) return Fail(name + ": an assertion source is required");
  options = withDefaults(std::move(options));
  // The empty value makes this read the environment alone. If the variable is missing as well,
  // normalizeAuthority falls back to the public cloud.
  const std::string authority = envOr(options, "", "AZURE_AUTHORITY_HOST");
  return newConfidentialClient(
      name, authority, tenant_id, client_id,
      [assertion](const Context& ctx, const std::string&, base::URLValues& form) -> Status {
        // The request's context is handed on, and an error of the source is returned as it is,
        // without this credential's name.
        auto a = assertion(ctx);
        if (!a) return Fail(a.error());
        form.Set("client_assertion_type", kClientAssertionType);
        form.Set("client_assertion", *a);
        return {};
      },
      std::move(options));
}

Result<TokenCredentialPtr> NewWorkloadIdentityCredential(const std::string& tenant_id, const std::string& client_id,
                                                         const std::string& token_file, EntraClientOptions options) {
  static const std::string name = "WorkloadIdentityCredential";
  options = withDefaults(std::move(options));
  // An argument that is not empty wins over its variable. The three values are resolved once,
  // here; only the contents of the token file are read again later.
  const std::string tenant = envOr(options, tenant_id, "AZURE_TENANT_ID");
  const std::string client = envOr(options, client_id, "AZURE_CLIENT_ID");
  const std::string file = envOr(options, token_file, "AZURE_FEDERATED_TOKEN_FILE");
  if (tenant.empty()) return Fail(name + ": no tenant ID specified; set it in the settings or in AZURE_TENANT_ID");
  if (client.empty()) return Fail(name + ": no client ID specified; set it in the settings or in AZURE_CLIENT_ID");
  if (file.empty()) return Fail(name + ": no token file specified; set it in the settings or in AZURE_FEDERATED_TOKEN_FILE");
  const std::string authority = envOr(options, "", "AZURE_AUTHORITY_HOST");
  return newConfidentialClient(
      name, authority, tenant, client,
      [file](const Context&, const std::string&, base::URLValues& form) -> Status {
        // Read on every request: the platform rotates the file.
        auto token = readTokenFile(file);
        if (!token) return Fail(token.error());
        form.Set("client_assertion_type", kClientAssertionType);
        form.Set("client_assertion", *token);
        return {};
      },
      std::move(options));
}

// Accepts an empty client ID: GetToken then leaves out the client_id parameter.
Result<TokenCredentialPtr> NewManagedIdentityCredential(const std::string& client_id, EntraClientOptions options) {
  return TokenCredentialPtr(std::make_shared<ManagedIdentity>(client_id, withDefaults(std::move(options))));
}

}  // namespace kv::azure::tokens
