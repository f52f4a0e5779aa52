#include "azure/tokens/jwt.h"

#include "base/json_reader.h"
#include "sdk/crypto/crypto.h"

namespace kv::azure::tokens {

Result<nlohmann::json> DecodeJWTClaims(std::string_view token) {
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail("token contains an invalid number of segments");
  }
  auto raw = sdk::crypto::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!raw) return Fail(Error::Wrap("could not base64 decode claims", raw.error()));
  auto claims = base::ParseJSON(*raw);
  if (!claims || !claims->is_object()) return Fail("could not JSON decode claims");
  return std::move(*claims);
}

}  // namespace kv::azure::tokens
