/*
 * Guards and signs outgoing requests for one route. The constructor makes the token provider and,
 * when asked, the session provider; since it cannot return an error, it keeps one in setup_error_.
 * RoundTrip then works in a fixed order: setup error, endpoint check, scopes, token, session
 * header, and last the next handler, so a failure at any step returns before the request is passed
 * on. After construction the middleware itself changes only its list of allowed URL heads, which
 * has its own lock.
 */
#include "azure/httpauth/azure_middleware.h"

#include <algorithm>
#include <mutex>

#include "azure/httpauth/user_session.h"
#include "base/url.h"

namespace kv::azure::httpauth {

namespace {

namespace http = sdk::httpclient;

Error invalidConfiguration(const std::string& why) { return Error::New("invalid Azure configuration: " + why); }

class AzureAuthentication : public http::Middleware {
 public:
  AzureAuthentication(AuthOptions options, credentials::CredentialsPtr credentials, sdk::log::Logger logger)
      : options_(std::move(options)), logger_(std::move(logger)) {
    // The address passed is that of the member, because the constructor's parameter has already
    // been moved from.
    auto provider = tokens::NewAzureAccessTokenProvider(&options_.Settings, credentials, options_.AllowUserIdentity,
                                                        options_.TokenOptions);
    if (!provider) {
      setup_error_ = invalidConfiguration(provider.error().Message());
      return;
    }
    tokens_ = *provider;
    if (options_.RateLimitSession) {
      auto sessions = UserSessionProvider::ForProcess();
      if (!sessions) {
        setup_error_ = invalidConfiguration("failed to initialize the user session provider");
        return;
      }
      sessions_ = *sessions;
    }
  }

  std::string Name() const override { return kAzureMiddlewareName; }

  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req, const http::Next& next) override {
    // Must come first: tokens_ is not set when the provider could not be made, and the code below
    // uses it unchecked.
    if (setup_error_) return Fail(setup_error_);
    if (options_.Endpoints) {
      if (auto st = checkEndpoint(req.url); !st) return Fail(st.error());
    }
    // Declared here because resolveScopes may return a reference to it; it has to live as long as
    // `scopes`.
    std::vector<std::string> resolved;
    const std::vector<std::string>& scopes = resolveScopes(ctx, req, resolved);
    if (scopes.empty()) return Fail(invalidConfiguration("scopes not configured"));
    auto token = tokens_->GetAccessToken(ctx, scopes);
    if (!token) return Fail(Error::Wrap("failed to retrieve Azure access token", token.error()));
    // The cache leaves room for the scheme: no second copy of the token.
    std::string authorization = std::move(*token);
    authorization.insert(0, "Bearer ");
    req.header.Set("Authorization", std::move(authorization));
    if (sessions_) {
      auto id = sessions_->SessionID(ctx);
      if (!id) return Fail(Error::Wrap("failed to obtain user session", id.error()));
      if (!id->empty()) req.header.Set(kRateLimitSessionHeader, *id);
    }
    return next(ctx, req);
  }

 private:
  // Runs before a token is requested, so a refused endpoint costs no token.
  Status checkEndpoint(const std::string& raw) const {
    // Whether a URL is allowed depends on its head alone once its rest is
    // known to parse: a head found allowed before needs no full parse.
    const std::optional<base::URLHead> split = base::SplitURLHead(raw);
    const bool rest_parses = split && base::URLRestParses(split->rest);
    if (rest_parses && allowed_heads_.Contains(split->head)) return {};
    auto url = base::ParseURL(raw);
    if (!url || url->scheme.empty() || url->host.empty() || !url->opaque.empty()) {
      return Fail("request to invalid endpoint '" + raw + "' is not allowed by the datasource");
    }
    // Only scheme and host are copied, so the allow-list does not judge the path or query, and the
    // refusal message below does not show them.
    base::URL reduced;
    reduced.scheme = url->scheme;
    reduced.host = url->host;
    if (!options_.Endpoints->IsAllowed(reduced)) {
      return Fail("request to endpoint '" + reduced.String() + "' is not allowed by the datasource");
    }
    // A URL whose split failed can still pass the full check, but is then not remembered.
    // rest_parses also implies that `split` holds a value.
    if (rest_parses) allowed_heads_.Add(split->head);
    return {};
  }

  // The configured scopes, or the resolver's (kept in `resolved`).
  const std::vector<std::string>& resolveScopes(const Context& ctx, const http::Request& req,
                                                std::vector<std::string>& resolved) const {
    if (!options_.Resolver) return options_.Scopes;
    auto r = options_.Resolver(ctx, req);
    if (!r) {
      logger_.Warn("failed to resolve scopes, falling back to default scopes", {"error", r.error()});
      return options_.Scopes;
    }
    if (r->empty()) {
      logger_.Warn("scope resolver returned no scopes, falling back to default scopes");
      return options_.Scopes;
    }
    resolved = std::move(*r);
    return resolved;
  }

  // The URL heads that passed the allow-list, a route's few hosts.
  class AllowedHeads {
   public:
    bool Contains(std::string_view head) const {
      std::lock_guard lock(mu_);
      return std::find(heads_.begin(), heads_.end(), head) != heads_.end();
    }
    void Add(std::string_view head) {
      std::lock_guard lock(mu_);
      // Looked up again under the lock: two requests can both miss the same head and then both add
      // it.
      if (std::find(heads_.begin(), heads_.end(), head) != heads_.end()) return;
      // A full list is emptied rather than trimmed: the 65th distinct head becomes the only entry.
      // Forgotten heads just take the full check again.
      if (heads_.size() >= kMaxHeads) heads_.clear();
      heads_.emplace_back(head);
    }

   private:
    static constexpr size_t kMaxHeads = 64;
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
  };

  AuthOptions options_;
  // Mutable because checkEndpoint is const yet remembers what it allowed.
  mutable AllowedHeads allowed_heads_;
  sdk::log::Logger logger_;
  Error setup_error_;
  tokens::AzureTokenProviderPtr tokens_;
  // Null unless RateLimitSession is set, which is how RoundTrip knows to skip the session header.
  std::shared_ptr<const UserSessionProvider> sessions_;
};

}  // namespace

// Returns a middleware even when setup failed; the failure then shows as the error of each
// request.
http::MiddlewarePtr AzureMiddleware(AuthOptions options, credentials::CredentialsPtr credentials,
                                    const sdk::log::Logger& logger) {
  return std::make_shared<AzureAuthentication>(std::move(options), std::move(credentials), logger);
}

}  // namespace kv::azure::httpauth
