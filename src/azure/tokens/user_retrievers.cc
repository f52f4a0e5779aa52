/*
 * Gets tokens for a signed-in user by giving the token client either an ID token or a login name.
 * The cache keys of the two ways start differently, so their entries stay apart even for the same
 * login and tenant.
 */
#include "azure/tokens/user_retrievers.h"

#include "azure/tokens/jwt.h"
#include "base/time_math.h"

namespace kv::azure::tokens {

OnBehalfOfTokenRetriever::OnBehalfOfTokenRetriever(TokenClientPtr client, std::string user_id, std::string id_token)
    : client_(std::move(client)), user_id_(std::move(user_id)), id_token_(std::move(id_token)) {
  // An undecodable token or a non-numeric "exp" is no error here; expiry_ just keeps its default
  // Time.
  if (auto claims = DecodeJWTClaims(id_token_)) {
    if (auto it = claims->find("exp"); it != claims->end() && it->is_number()) {
      expiry_ = base::AddSaturating(Time(), std::chrono::duration<double>(it->get<double>()));
    }
  }
}

Result<AccessToken> OnBehalfOfTokenRetriever::GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) {
  return client_->OnBehalfOf(ctx, id_token_, scopes);
}

std::string OnBehalfOfTokenRetriever::GetCacheKey(const std::string& tenant_key) const {
  // The ID token is not part of the key, so a renewed token of the same user maps to the same
  // entry.
  return "currentuser|idtoken|" + user_id_ + "|" + tenant_key;
}

UsernameTokenRetriever::UsernameTokenRetriever(TokenClientPtr client, std::string username)
    : client_(std::move(client)), username_(std::move(username)) {}

Result<AccessToken> UsernameTokenRetriever::GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) {
  return client_->FromUsername(ctx, username_, scopes);
}

std::string UsernameTokenRetriever::GetCacheKey(const std::string& tenant_key) const {
  return "currentuser|username|" + username_ + "|" + tenant_key;
}

}  // namespace kv::azure::tokens
