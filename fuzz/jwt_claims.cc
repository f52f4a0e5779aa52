// An ID token from the host, read for its claims without verification: any
// text gives claims or a clean error, and the expiry read from it never
// overflows.
#include "azure/tokens/jwt.h"
#include "azure/tokens/token_client.h"
#include "azure/tokens/user_retrievers.h"
#include "fuzz_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(fuzz::Text(data, size));
  (void)azure::tokens::DecodeJWTClaims(token);
  azure::tokens::OnBehalfOfTokenRetriever retriever(nullptr, "user", token);
  (void)retriever.GetCacheKey("tenant");
  return 0;
}
