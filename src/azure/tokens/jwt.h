#pragma once
// JSON Web Tokens: reading the claims of a token without checking its
// signature (the token came from a party the host already trusts), and
// signing with RS256 for client assertions.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::azure::tokens {

// The claims object of a compact JWT. Fails when the token does not have
// three parts or the claims are not a Base64url-encoded JSON object.
Result<nlohmann::json> DecodeJWTClaims(std::string_view token);

}  // namespace kv::azure::tokens
