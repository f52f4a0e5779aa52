/*
 * Answers token requests for five identity parties from one shared store of apps, identities and
 * issued tokens. The constructor registers the routes, and the handlers check the request, and the
 * state behind it under mu_, before they reply in JSON. Two paths link the parties: the mint
 * handler adds an assertion to an app, which the tenant endpoint then accepts, and a token from
 * the metadata endpoint serves as client assertion at the user-identity endpoint. Apps and
 * identities have to be added before requests arrive, since the defaults hold none.
 */
#include "fakeazure/entra.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/url_values.h"
#include "fakeazure/certs.h"
#include "fakeazure/server.h"
#include "sdk/crypto/crypto.h"

namespace kv::fakeazure {

namespace {

// The tenant endpoint and the user-identity endpoint both compare client_assertion_type with this
// exact text.
constexpr char kJWTBearer[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Yields 2n characters for n bytes, so randomHex(16) is 32 long; the fallback keeps that length
// when no random bytes can be had.
std::string randomHex(size_t n) {
  auto bytes = sdk::crypto::RandomBytes(n);
  return bytes ? base::Hex(*bytes) : std::string(n * 2, '0');
}

// An Entra ID error answer.
void entraError(httplib::Response& res, int status, const std::string& code, int aadsts, const std::string& text) {
  nlohmann::json j;
  // Drawn once so that the ID inside the description and the trace_id field agree.
  const std::string trace = randomHex(16);
  j["error"] = code;
  j["error_description"] = "AADSTS" + std::to_string(aadsts) + ": " + text + " Trace ID: " + trace;
  // The braces make a JSON array: 700016 is sent as [700016].
  j["error_codes"] = {aadsts};
  j["timestamp"] = base::FormatRFC3339UTC(std::chrono::system_clock::now());
  j["trace_id"] = trace;
  j["correlation_id"] = randomHex(16);
  ReplyJSON(res, status, j.dump());
}

std::map<std::string, std::string> formOf(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  // emplace leaves an existing key alone, so of a repeated field the first value the parser yields
  // counts.
  for (auto& [k, v] : base::ParseQuery(req.body)) out.emplace(k, v);
  return out;
}

std::map<std::string, std::string> queryOf(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  if (auto q = req.target.find('?'); q != std::string::npos) {
    for (auto& [k, v] : base::ParseQuery(std::string_view(req.target).substr(q + 1))) out.emplace(k, v);
  }
  return out;
}

// An absent key and an empty value both come back as "", so a caller that must tell them apart has
// to use contains() on the map.
std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Owns one key reference and frees it on whichever return leaves verifyClientAssertion. It must
// not be copied, as two copies would free the same reference; a null key is fine for
// EVP_PKEY_free.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

// Checks a client assertion signed with the key of `cert_pem`; "" when
// valid, else why not.
std::string verifyClientAssertion(const std::string& jwt, const std::string& cert_pem, const std::string& audience,
                                  const std::string& client_id) {
  // For "aaa.bbb.cc" d1 is 3 and d2 is 7: the header is the text before 3, the claims are the 3
  // characters from 4, and the signature starts at 8. Without a first dot d2 becomes npos as well,
  // so one test covers both cases.
  const size_t d1 = jwt.find('.');
  const size_t d2 = d1 == std::string::npos ? d1 : jwt.find('.', d1 + 1);
  if (d2 == std::string::npos) return "the assertion is not a JWT";
  auto header_raw = sdk::crypto::Base64URLDecode(std::string_view(jwt).substr(0, d1));
  auto claims_raw = sdk::crypto::Base64URLDecode(std::string_view(jwt).substr(d1 + 1, d2 - d1 - 1));
  auto sig = sdk::crypto::Base64URLDecode(std::string_view(jwt).substr(d2 + 1));
  if (!header_raw || !claims_raw || !sig) return "the assertion is not Base64url";
  // Parsing without exceptions turns bad JSON into a discarded value, which is_object() rejects
  // along with arrays and scalars.
  auto header = nlohmann::json::parse(*header_raw, nullptr, false);
  auto claims = nlohmann::json::parse(*claims_raw, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return "the assertion is not JSON";
  if (header.value("alg", "") != "RS256") return "the assertion is not signed with RS256";
  if (header.value("typ", "") != "JWT") return "the assertion's typ is not JWT";
  // Compared before the signature, so an assertion that names another certificate is reported as
  // such and not as a bad signature.
  auto thumb = CertificateThumbprint(cert_pem);
  if (!thumb || header.value("x5t", "") != *thumb) return "the assertion's x5t does not name the registered certificate";

  // The BIO reads cert_pem in place, so that string must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "the registered certificate does not parse";
  // X509_get_pubkey returns a reference of its own, so the certificate can be freed while the key
  // stays usable.
  Pkey key{X509_get_pubkey(cert)};
  X509_free(cert);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded header and claims with the dot between them, not the decoded
  // JSON.
  const std::string signed_part = jwt.substr(0, d2);
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.p) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  // A failed verification can leave entries in this thread's OpenSSL error queue, where a later
  // call could take them for its own.
  ERR_clear_error();
  if (!ok) return "the assertion's signature does not verify";

  // One clock reading serves both exp and nbf. With now = 1000, exp must be at least 1001 and nbf
  // at most 1300, which allows 300 seconds of clock difference.
  const int64_t now = nowUnix();
  if (claims.value("aud", "") != audience) return "the assertion's audience is not " + audience;
  if (claims.value("iss", "") != client_id || claims.value("sub", "") != client_id) return "the assertion's iss and sub must be the client ID";
  if (claims.value("jti", "").empty()) return "the assertion has no jti";
  if (!claims.contains("exp") || !claims["exp"].is_number_integer() || claims["exp"].get<int64_t>() <= now) return "the assertion has expired";
  if (!claims.contains("nbf") || !claims["nbf"].is_number_integer() || claims["nbf"].get<int64_t>() > now + 300) return "the assertion is not valid yet";
  if (!claims.contains("iat") || !claims["iat"].is_number_integer()) return "the assertion has no iat";
  // Both claims were found to be integers above, so get<int64_t>() can't throw here. A span of
  // exactly 3600 seconds passes; 3601 is refused.
  if (claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>() > 3600) return "the assertion lives too long";
  return "";
}

}  // namespace

std::string TenantTokenPath(const std::string& tenant) { return "/" + tenant + "/oauth2/v2.0/token"; }

// The secret is made before install() and doesn't change afterwards, which is why
// AppServiceSecret() can return a reference without taking mu_. The handlers capture this object,
// so it must outlive the server's use of its routes.
Entra::Entra(Server& server) : server_(server), app_service_secret_("appsvc-" + randomHex(8)) { install(); }

void Entra::AddApp(App app) {
  std::lock_guard lock(mu_);
  // std::move is just a cast, so both keys are read before the assignment empties app. An app
  // stored earlier under the same tenant and client ID is replaced whole, including the federated
  // assertions minted for it.
  apps_[app.tenant][app.client_id] = std::move(app);
}

// The user-identity endpoint ignores this value and announces the expires_in of its own
// configuration.
void Entra::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

void Entra::EnableSystemIdentity(bool on) {
  std::lock_guard lock(mu_);
  system_identity_ = on;
}

void Entra::AddUserAssignedIdentity(const std::string& client_id) {
  std::lock_guard lock(mu_);
  // The metadata and App Service endpoints share this set; adding an ID twice changes nothing.
  user_identities_.insert(client_id);
}

void Entra::SetAssertionCallerToken(const std::string& token) {
  std::lock_guard lock(mu_);
  assertion_caller_token_ = token;
}

std::vector<std::string> Entra::AssertionStacks() const {
  std::lock_guard lock(mu_);
  return assertion_stacks_;
}

void Entra::SetUserTokenEndpoint(UserTokenEndpoint config) {
  std::lock_guard lock(mu_);
  user_endpoint_ = std::move(config);
}

// Returns a copy, so the result stays valid once the lock is released. The record carries no
// expiry time: a token is found however long ago it was issued.
std::optional<IssuedToken> Entra::Lookup(const std::string& access_token) const {
  std::lock_guard lock(mu_);
  auto it = issued_.find(access_token);
  if (it == issued_.end()) return std::nullopt;
  return it->second;
}

int Entra::IssuedCount(const std::string& issuer) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [_, t] : issued_) n += t.issuer == issuer ? 1 : 0;
  return n;
}

// The order is that of the map's keys, not of issue. Refresh tokens from the user-identity
// endpoint aren't recorded, so they don't appear.
std::vector<std::string> Entra::IssuedTokens() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [token, _] : issued_) out.push_back(token);
  return out;
}

// The caller must hold mu_. Locking here instead would take the mutex twice on one thread, because
// the handlers already hold it when they call. The issuer is copied into the token text before
// `what` is moved away.
std::string Entra::issue(IssuedToken what) {
  std::string token = "fake-" + what.issuer + "-" + randomHex(16);
  issued_.emplace(token, std::move(what));
  return token;
}

void Entra::install() {
  // Token endpoint of a tenant: the client-credentials grant.
  server_.Route("POST", R"(/([^/]+)/oauth2/v2\.0/token)", [this](Call& c) {
    const std::string tenant = c.groups[0];
    // A prefix test, so a trailing "; charset=utf-8" passes here, whereas the user-identity
    // endpoint demands one exact value.
    if (c.req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
      return entraError(c.res, 400, "invalid_request", 900144, "The request body must be a form.");
    }
    auto form = formOf(c.req);
    if (get(form, "grant_type") != "client_credentials") {
      return entraError(c.res, 400, "unsupported_grant_type", 70003, "The app requested an unsupported grant type.");
    }
    const std::string client_id = get(form, "client_id");
    const std::string scope = get(form, "scope");
    // Held until the reply is written, because `app` refers into apps_ and issue() writes issued_.
    // Public methods such as Lookup lock the same mutex and so can't be called from here.
    std::lock_guard lock(mu_);
    auto t = apps_.find(tenant);
    if (t == apps_.end()) {
      return entraError(c.res, 400, "invalid_request", 90002, "Tenant '" + tenant + "' not found.");
    }
    auto a = t->second.find(client_id);
    if (a == t->second.end()) {
      return entraError(c.res, 400, "unauthorized_client", 700016,
                        "Application with identifier '" + client_id + "' was not found in the directory.");
    }
    const App& app = a->second;
    if (scope.empty() || !scope.ends_with("/.default")) {
      return entraError(c.res, 400, "invalid_scope", 1002012, "The provided value for scope is not valid.");
    }
    const std::string secret = get(form, "client_secret");
    const std::string assertion = get(form, "client_assertion");
    // A secret takes precedence when both are sent: a wrong one is refused even if the assertion
    // would have passed. An app stored without a secret can't be reached this way.
    if (!secret.empty()) {
      if (app.secret.empty() || secret != app.secret) {
        return entraError(c.res, 401, "invalid_client", 7000215, "Invalid client secret provided.");
      }
    } else if (!assertion.empty()) {
      if (get(form, "client_assertion_type") != kJWTBearer) {
        return entraError(c.res, 400, "invalid_request", 50027, "The client assertion type is not supported.");
      }
      // Tested before the certificate, because minted assertions name alg "none" and would fail
      // the RS256 check. The whole string is matched and its claims are not read.
      if (app.federated_assertions.contains(assertion)) {
        // a federated token from the workload's identity provider
      } else if (!app.certificate_pem.empty()) {
        // The audience must be the URL the form was posted to: for tenant t1, base_url followed by
        // "/t1/oauth2/v2.0/token".
        const std::string why = verifyClientAssertion(assertion, app.certificate_pem, c.base_url + c.req.path, client_id);
        if (!why.empty()) return entraError(c.res, 401, "invalid_client", 700027, "Client assertion failed: " + why + ".");
      } else {
        return entraError(c.res, 401, "invalid_client", 700211, "No matching federated identity record found for presented assertion.");
      }
    } else {
      return entraError(c.res, 401, "invalid_client", 7000216,
                        "'client_assertion', 'client_secret' or 'request' is required for the 'client_credentials' grant type.");
    }
    const int64_t lifetime = lifetime_.count();
    nlohmann::json j;
    j["token_type"] = "Bearer";
    // Sent as a number, while the metadata endpoint sends the lifetime as text.
    j["expires_in"] = lifetime;
    j["ext_expires_in"] = lifetime;
    j["access_token"] = issue({"entra", tenant, client_id, scope, ""});
    ReplyJSON(c.res, 200, j.dump());
  });

  // Instance metadata identity endpoint.
  server_.Route("GET", kIMDSTokenPath, [this](Call& c) {
    if (c.req.get_header_value("Metadata") != "true") {
      return ReplyJSON(c.res, 400, R"({"error":"invalid_request","error_description":"Required metadata header not specified"})");
    }
    auto q = queryOf(c.req);
    if (get(q, "api-version") != "2018-02-01") {
      return ReplyJSON(c.res, 400, R"({"error":"invalid_request","error_description":"Invalid or unsupported api-version"})");
    }
    const std::string resource = get(q, "resource");
    const std::string client_id = get(q, "client_id");
    std::lock_guard lock(mu_);
    if (resource.empty()) {
      return ReplyJSON(c.res, 400, R"({"error":"invalid_request","error_description":"Required audience parameter not specified"})");
    }
    // No client_id means the system identity, and a client_id means a user-assigned one. Enabling
    // one kind doesn't help a request for the other.
    if (client_id.empty() ? !system_identity_ : !user_identities_.contains(client_id)) {
      return ReplyJSON(c.res, 400, R"({"error":"invalid_request","error_description":"Identity not found"})");
    }
    const int64_t lifetime = lifetime_.count();
    nlohmann::json j;
    // The user-identity endpoint later compares the issuer, client ID and resource stored here
    // when this token comes back as a client assertion.
    j["access_token"] = issue({"imds", "", client_id.empty() ? "system" : client_id, resource, ""});
    j["client_id"] = client_id.empty() ? "system" : client_id;
    j["expires_in"] = std::to_string(lifetime);
    j["expires_on"] = std::to_string(nowUnix() + lifetime);
    j["ext_expires_in"] = std::to_string(lifetime);
    j["not_before"] = std::to_string(nowUnix());
    j["resource"] = resource;
    j["token_type"] = "Bearer";
    ReplyJSON(c.res, 200, j.dump());
  });

  // App Service identity endpoint.
  server_.Route("GET", kAppServiceTokenPath, [this](Call& c) {
    auto q = queryOf(c.req);
    std::lock_guard lock(mu_);
    if (c.req.get_header_value("X-IDENTITY-HEADER") != app_service_secret_) {
      return ReplyJSON(c.res, 401, R"({"statusCode":401,"message":"The identity header is missing or wrong."})");
    }
    if (get(q, "api-version") != "2019-08-01" || get(q, "resource").empty()) {
      return ReplyJSON(c.res, 400, R"({"statusCode":400,"message":"api-version 2019-08-01 and resource are required."})");
    }
    const std::string client_id = get(q, "client_id");
    // Chooses between the same identities as the metadata endpoint, but refuses in this endpoint's
    // own error shape.
    if (client_id.empty() ? !system_identity_ : !user_identities_.contains(client_id)) {
      return ReplyJSON(c.res, 400, R"({"statusCode":400,"message":"No managed identity found for the request."})");
    }
    const int64_t lifetime = lifetime_.count();
    nlohmann::json j;
    j["access_token"] = issue({"appservice", "", client_id.empty() ? "system" : client_id, get(q, "resource"), ""});
    j["expires_on"] = nowUnix() + lifetime;  // a number here, text at the metadata endpoint
    j["resource"] = get(q, "resource");
    j["token_type"] = "Bearer";
    j["client_id"] = client_id.empty() ? "system" : client_id;
    ReplyJSON(c.res, 200, j.dump());
  });

  // Workload-identity assertion service.
  server_.Route("POST", kAssertionMintPath, [this](Call& c) {
    std::lock_guard lock(mu_);
    if (!assertion_caller_token_.empty() &&
        c.req.get_header_value("Authorization") != "Bearer " + assertion_caller_token_) {
      return ReplyJSON(c.res, 401, R"({"code":"unauthorized","message":"caller token rejected"})");
    }
    if (c.req.get_header_value("Content-Type") != "application/json") {
      return ReplyJSON(c.res, 415, R"({"code":"unsupported_media_type","message":"expected application/json"})");
    }
    auto body = nlohmann::json::parse(c.req.body, nullptr, false);
    // The order matters: is_object(), contains() and is_string() have to hold before
    // get<std::string>(), which throws on another type.
    if (!body.is_object() || !body.contains("client_id") || !body["client_id"].is_string() ||
        !body.contains("tenant_id") || !body["tenant_id"].is_string() || body["client_id"].get<std::string>().empty() ||
        body["tenant_id"].get<std::string>().empty()) {
      return ReplyJSON(c.res, 400, R"({"code":"bad_request","message":"client_id and tenant_id are required"})");
    }
    const std::string client_id = body["client_id"].get<std::string>();
    const std::string tenant = body["tenant_id"].get<std::string>();
    const std::string stack = c.req.get_header_value("X-Korvane-Stack");
    // Recorded after the checks, so refused requests leave no entry; a request without the header
    // adds an empty string.
    assertion_stacks_.push_back(stack);
    nlohmann::json claims;
    claims["aud"] = "api://AzureADTokenExchange";
    claims["iss"] = c.base_url;
    claims["sub"] = "stack-" + stack;
    claims["exp"] = nowUnix() + 600;
    // Makes two assertions for the same stack in the same second differ.
    claims["jti"] = randomHex(8);
    const std::string assertion = sdk::crypto::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                  sdk::crypto::Base64URLEncode(claims.dump()) + ".fake";
    // Registers the assertion so that the tenant endpoint accepts it for this app. With an unknown
    // tenant or client ID the reply still carries an assertion, but it is registered nowhere.
    if (auto t = apps_.find(tenant); t != apps_.end()) {
      if (auto a = t->second.find(client_id); a != t->second.end()) a->second.federated_assertions.insert(assertion);
    }
    ReplyJSON(c.res, 200, nlohmann::json{{"token", assertion}}.dump());
  });

  // The host's user-identity token endpoint.
  server_.Route("POST", kUserTokenPath, [this](Call& c) {
    auto invalid = [&](int status, const std::string& code, const std::string& text) {
      ReplyJSON(c.res, status, nlohmann::json{{"error", code}, {"error_description", text}}.dump());
    };
    if (c.req.get_header_value("Content-Type") != "application/x-www-form-urlencoded; charset=utf-8") {
      return invalid(400, "invalid_request", "unexpected content type");
    }
    auto form = formOf(c.req);
    std::lock_guard lock(mu_);
    const UserTokenEndpoint& cfg = user_endpoint_;
    // The test for an empty configured ID keeps the endpoint closed until SetUserTokenEndpoint is
    // called; otherwise a request without client_id would equal the default.
    if (get(form, "client_id") != cfg.client_id || cfg.client_id.empty()) {
      return invalid(401, "invalid_client", "unknown client");
    }
    // contains() rather than get(), so a field that is present but empty counts as an attempt with
    // a secret and fails, without falling through to the assertion.
    if (form.contains("client_secret")) {
      if (cfg.client_secret.empty() || get(form, "client_secret") != cfg.client_secret) {
        return invalid(401, "invalid_client", "bad client secret");
      }
    } else if (get(form, "client_assertion_type") == kJWTBearer) {
      // The assertion isn't parsed but looked up among the tokens issued here: it has to come from
      // the metadata endpoint, for the configured identity and audience. For the system identity
      // the configured ID would be "system".
      auto it = issued_.find(get(form, "client_assertion"));
      if (it == issued_.end() || it->second.issuer != "imds" || it->second.client_id != cfg.managed_identity_client_id ||
          it->second.scope != cfg.audience) {
        return invalid(401, "invalid_client", "client assertion is not a managed identity token for the audience");
      }
    } else {
      return invalid(401, "invalid_client", "no client authentication");
    }
    const std::string grant = get(form, "grant_type");
    std::string subject;
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      if (get(form, "requested_token_use") != "on_behalf_of" || get(form, "assertion").empty()) {
        return invalid(400, "invalid_grant", "on-behalf-of needs an assertion");
      }
      // Equal assertions give equal subjects, since the name is made from the first 16 hex digits
      // of the SHA-256; the assertion itself isn't stored.
      subject = "idtoken:" + sdk::crypto::Sha256Hex(get(form, "assertion")).substr(0, 16);
    } else if (grant == "username") {
      if (get(form, "username").empty()) return invalid(400, "invalid_grant", "username is required");
      subject = "user:" + get(form, "username");
    } else {
      return invalid(400, "unsupported_grant_type", "unsupported grant type");
    }
    if (get(form, "scope").empty()) return invalid(400, "invalid_scope", "scope is required");
    nlohmann::json j;
    j["access_token"] = issue({"user-identity", "", cfg.client_id, get(form, "scope"), subject});
    j["refresh_token"] = "fake-refresh-" + randomHex(8);
    // Zero drops ext_expires_in as well as expires_in.
    if (cfg.expires_in != 0) {
      j["expires_in"] = cfg.expires_in;
      j["ext_expires_in"] = cfg.expires_in;
    }
    j["scope"] = get(form, "scope");
    ReplyJSON(c.res, 200, j.dump());
  });
}

}  // namespace kv::fakeazure
