/*
 * Exchanges a user's identity for an access token with one form-encoded POST, and turns the JSON
 * answer into an AccessToken. The two public exchanges fill in their grant fields and hand the
 * form to requestToken, which adds the client authentication and the scope. It passes the form on
 * to send, which makes the HTTP call and checks content type, status and body in that order.
 * Failures travel back as Result errors that gain context on the way. The client keeps its
 * settings, transport and clock from construction and stores no tokens.
 */
#include "azure/tokens/token_client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "azure/tokens/user_context.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/time_math.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/httpclient/transport.h"
#include "sdk/log/logger.h"

namespace kv::azure::tokens {

namespace {

namespace http = sdk::httpclient;

constexpr char kClientSKU[] = "korvane-azure-tokens";

// Bytes above 127 are refused whether char is signed or not: as negative values they fall under
// the first test, as large ones under the second.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The media type of a Content-Type header, lower case, without parameters;
// "" for an empty header.
Result<std::string> mediaType(std::string_view header) {
  // An absent type is not an error here, so that send can still report the status of an answer
  // without the header.
  if (base::TrimSpace(header).empty()) return std::string();
  const size_t semi = header.find(';');
  // Without a semicolon the length is npos, and substr takes the whole header.
  std::string type = base::ToLower(base::TrimSpace(header.substr(0, semi)));
  const size_t slash = type.find('/');
  if (slash == std::string::npos) {
    // A lone token such as "json" passes as a type; send then refuses it by comparing it with
    // "application/json".
    if (!isToken(type)) return Fail("mime: expected slash after first token");
  } else if (!isToken(std::string_view(type).substr(0, slash)) || !isToken(std::string_view(type).substr(slash + 1))) {
    return Fail("mime: expected token after slash");
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  // Each pass consumes one name=value pair and the semicolon after it. For "application/json;
  // charset=utf-8" the name is "charset", the value "utf-8", and nothing is left. A trailing
  // semicolon is accepted, because a blank rest ends the loop.
  while (!base::TrimSpace(rest).empty()) {
    rest = base::TrimSpace(rest);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !isToken(base::TrimSpace(rest.substr(0, eq)))) {
      return Fail("mime: invalid media parameter");
    }
    rest = base::TrimSpace(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Steps over the escaped character, so that \" does not end the value. After a final
        // backslash i can pass the end, hence the >= in the check below.
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return Fail("mime: invalid media parameter");
      rest = rest.substr(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && rest[i] != ';') ++i;
      // An unquoted value must not be empty: "charset=" fails here, while a quoted "" is accepted
      // above.
      if (!isToken(base::TrimSpace(rest.substr(0, i)))) return Fail("mime: invalid media parameter");
      rest = rest.substr(i);
    }
    rest = base::TrimSpace(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return Fail("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
  }
  return type;
}

// A missing or null field gives nullopt and leaves `error` alone; a value of another type, such as
// "3600" in quotes or 3600.5, gives nullopt and sets it. Callers must therefore look at `error` to
// tell the two apart.
std::optional<int64_t> readInteger(const nlohmann::json& doc, const char* name, std::string* error) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) {
    *error = std::string("json: cannot read \"") + name + "\" as an integer";
    return std::nullopt;
  }
  return it->get<int64_t>();
}

class TokenClientImpl : public TokenClient {
 public:
  TokenClientImpl(settings::TokenEndpointSettings endpoint, http::Next client, EntraClientOptions entra)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), entra_(std::move(entra)) {}

  Result<AccessToken> OnBehalfOf(const Context& ctx, const std::string& id_token,
                                 const std::vector<std::string>& scopes) override {
    base::URLValues form;
    form.Set("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    form.Set("assertion", id_token);
    form.Set("requested_token_use", "on_behalf_of");
    return requestToken(ctx, std::move(form), scopes);
  }

  Result<AccessToken> FromUsername(const Context& ctx, const std::string& username,
                                   const std::vector<std::string>& scopes) override {
    base::URLValues form;
    form.Set("grant_type", "username");
    form.Set("username", username);
    return requestToken(ctx, std::move(form), scopes);
  }

 private:
  // Obtains a token of the managed identity, whose text then stands in for a client secret. The
  // settings are checked first, so a wrong configuration fails before a credential is constructed.
  Result<std::string> managedIdentityAssertion(const Context& ctx) {
    if (endpoint_.ManagedIdentityClientId.empty()) {
      return Fail("ManagedIdentityClientID is required for Managed Identity authentication");
    }
    const std::string& audience = endpoint_.FederatedCredentialAudience;
    if (audience.empty()) return Fail("FederatedCredentialAudience is required for Managed Identity authentication");
    const auto& accepted = AcceptedFederatedAudiences();
    // The comparison is exact: another letter case or a trailing slash is refused.
    if (std::find(accepted.begin(), accepted.end(), audience) == accepted.end()) {
      return Fail("federated credential audience " + audience + " is not supported");
    }
    auto cred = NewManagedIdentityCredential(endpoint_.ManagedIdentityClientId, entra_);
    if (!cred) return Fail(Error::Wrap("error constructing managed identity credential", cred.error()));
    auto tok = (*cred)->GetToken(ctx, {audience + "/.default"});
    if (!tok) return Fail(Error::Wrap("error getting managed identity token", tok.error()));
    return tok->Token;
  }

  // Takes the form by value, as it adds the fields common to both grants. An unknown
  // authentication method ends the exchange before anything is sent to the token endpoint.
  Result<AccessToken> requestToken(const Context& ctx, base::URLValues form, const std::vector<std::string>& scopes) {
    form.Set("client_id", endpoint_.ClientId);
    if (endpoint_.ClientAuthentication == settings::kClientSecretPost) {
      form.Set("client_secret", endpoint_.ClientSecret);
    } else if (endpoint_.ClientAuthentication == settings::kManagedIdentityAuth) {
      auto assertion = managedIdentityAssertion(ctx);
      if (!assertion) return Fail(Error::Wrap("failed to get client assertion", assertion.error()));
      form.Set("client_assertion_type", kClientAssertionType);
      form.Set("client_assertion", *assertion);
    } else {
      return Fail("unsupported client authentication method '" + endpoint_.ClientAuthentication + "'");
    }
    std::string scope;
    for (const auto& s : scopes) {
      // Blank scopes are left out so that they add no stray separators: {"a", "", "b"} becomes "a
      // b". With no usable scope the field is still set, to an empty text.
      if (base::TrimSpace(s).empty()) continue;
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    form.Set("scope", scope);

    auto tok = send(ctx, form);
    if (!tok) return Fail(Error::Wrap("failed to request token", tok.error()));
    return tok;
  }

  Result<AccessToken> send(const Context& ctx, const base::URLValues& form) {
    // The parsed URL serves to check the form and the scheme; the request itself carries the
    // configured text.
    auto u = base::ParseURL(endpoint_.TokenUrl);
    if (!u) return Fail(Error::Wrap("failed to create request", u.error()));
    if (u->scheme != "http" && u->scheme != "https") {
      return Fail(Error::Wrap("failed to create request",
                              Error::New("unsupported protocol scheme " + base::Quote(u->scheme))));
    }
    http::Request req;
    req.method = "POST";
    req.url = endpoint_.TokenUrl;
    req.body = form.Encode();
    req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    req.header.Set("Accept", "application/json");
    req.header.Set("X-Client-SKU", kClientSKU);
    req.header.Set("X-Client-Ver", "2.0");
    if (const CurrentUserContext* user = GetCurrentUser(ctx)) {
      std::string cookies = user->Cookies;
      // A line break inside a header value would end the header early, so both characters are
      // dropped before the cookies are forwarded.
      std::erase_if(cookies, [](char c) { return c == '\n' || c == '\r'; });
      if (!cookies.empty()) req.header.Set("Cookie", cookies);
    } else {
      sdk::log::Default().Debug("No user context available; cookies will not be forwarded");
    }

    auto resp = client_(ctx, req);
    if (!resp) {
      // Cancellation and deadline come from the caller's context, so they are returned as they are
      // and not marked as downstream errors.
      if (Is(resp.error(), ErrCanceled()) || Is(resp.error(), ErrDeadlineExceeded())) return Fail(resp.error());
      return Fail(sdk::backend::DownstreamError(resp.error()));
    }
    // Read before the status is judged, because the error for a failed request quotes the body
    // just when it is JSON.
    auto media = mediaType(resp->header.Get("Content-Type"));
    if (!media) return Fail(Error::Wrap("invalid response content-type", media.error()));
    // Other success codes, such as 201 or 204, count as failures too.
    if (resp->status != 200) {
      std::string msg = "request failed with status " + resp->Status();
      if (*media == "application/json" && !resp->body.empty()) msg += ", body " + resp->body;
      return Fail(sdk::backend::DownstreamError(Error::New(std::move(msg))));
    }
    if (*media != "application/json") return Fail("invalid response content-type '" + *media + "'");
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed || !parsed->is_object()) {
      return Fail(Error::Wrap("unable to read response", Error::New("the answer is not a JSON object")));
    }
    const nlohmann::json& doc = *parsed;
    std::string error;
    AccessToken tok;
    // A missing or null token leaves Token empty and is reported further down; a value of another
    // type is a read error.
    if (auto it = doc.find("access_token"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) error = "json: cannot read \"access_token\" as a string";
      else tok.Token = it->get<std::string>();
    }
    const auto expires_in = readInteger(doc, "expires_in", &error);
    // The value is not used, but a wrong type still makes the whole answer unreadable.
    readInteger(doc, "ext_expires_in", &error);
    if (!error.empty()) return Fail(Error::Wrap("unable to read response", Error::New(error)));
    if (tok.Token.empty()) return Fail("token response doesn't contain 'access_token' field");
    // The lifetime counts from the moment the answer is read: 3600 read at 12:00 gives 13:00. The
    // saturating sum keeps a huge lifetime from overflowing the clock. Without a positive lifetime
    // ExpiresOn keeps its default.
    if (expires_in && *expires_in > 0) tok.ExpiresOn = base::AddSaturating(entra_.now(), std::chrono::seconds(*expires_in));
    return tok;
  }

  settings::TokenEndpointSettings endpoint_;
  http::Next client_;
  EntraClientOptions entra_;
};

}  // namespace

const std::vector<std::string>& AcceptedFederatedAudiences() {
  // Built once, on first use, and kept for the life of the process, so callers may hold the
  // reference.
  static const std::vector<std::string> audiences = {
      "api://AzureADTokenExchange",       "api://AzureADTokenExchangeUSGov", "api://AzureADTokenExchangeChina",
      "api://AzureADTokenExchangeUSNat", "api://AzureADTokenExchangeUSSec",
  };
  return audiences;
}

TokenClientPtr NewTokenClient(const settings::TokenEndpointSettings& endpoint, http::Next client,
                              EntraClientOptions entra) {
  if (!client) client = http::DefaultTransportNext();
  // send calls this clock without checking it, so it has to be set before the client is made.
  if (!entra.now) entra.now = SystemNow;
  return std::make_shared<TokenClientImpl>(endpoint, std::move(client), std::move(entra));
}

}  // namespace kv::azure::tokens
