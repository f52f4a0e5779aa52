// The answers of the token services, as they come over the network: Entra
// ID's token endpoint (client secret), the managed-identity endpoint and
// the host's user-identity token endpoint. Each must give a token or a
// clean error, and no error may carry the client secret.
//
// Input: an optional first line "<status> <content-type>", then the body.
#include "azure/tokens/entra_client.h"
#include "azure/tokens/token_client.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

constexpr char kSecret[] = "Fuzz-Client-Secr3t";

void checkNoSecret(const Result<azure::tokens::AccessToken>& tok, const fuzz::Answer& a) {
  if (tok || a.body.find(kSecret) != std::string::npos || a.content_type.find(kSecret) != std::string::npos) return;
  fuzz::Check(tok.error().Message().find(kSecret) == std::string::npos, "an error carries the client secret",
              tok.error().Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Answer a = fuzz::ReadAnswer(fuzz::Text(data, size));
  const std::vector<std::string> scopes = {"https://management.localhost/.default"};

  azure::tokens::EntraClientOptions opts;
  opts.http = fuzz::Answering(a);
  opts.env = base::MapEnv({});
  if (auto cred = azure::tokens::NewClientSecretCredential("https://login.localhost/", "tenant", "client", kSecret, opts)) {
    checkNoSecret((*cred)->GetToken(Context::Background(), scopes), a);
  }
  if (auto cred = azure::tokens::NewManagedIdentityCredential("", opts)) {
    (void)(*cred)->GetToken(Context::Background(), scopes);
  }

  azure::settings::TokenEndpointSettings endpoint;
  endpoint.TokenUrl = "https://token.localhost/token";
  endpoint.ClientId = "client";
  endpoint.ClientSecret = kSecret;
  auto client = azure::tokens::NewTokenClient(endpoint, fuzz::Answering(a), opts);
  checkNoSecret(client->OnBehalfOf(Context::Background(), "id-token", scopes), a);
  checkNoSecret(client->FromUsername(Context::Background(), "user@localhost", scopes), a);
  return 0;
}
