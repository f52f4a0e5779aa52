/*
 * Exercises the token credentials of the Entra ID client against the fake server, from
 * construction to the token or error a caller sees. The success test looks up each returned token
 * at the fake, which tells who issued it, to whom and for what, so a token from the wrong endpoint
 * is noticed. The failure tests script answers for the tenant's token path and compare message
 * text. The client's environment comes from the fixture's Options(), and faults scripted without a
 * use limit stay active until ClearScripts(). The last test parses certificates without a server.
 */
#include "azure/tokens/entra_client.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "azure/tokens/client_certificate.h"
#include "azure/tokens/jwt.h"
#include "fake_azure_fixture.h"
#include "sdk/crypto/crypto.h"

namespace kv::azure::tokens {
namespace {

using namespace testing;
using fakeazure::Fault;

class EntraClientTest : public FakeAzureTest {};

// The managed identity cases ask for this same scope but expect it at the fake without the
// /.default suffix, because those endpoints take a resource instead of a scope.
const std::string kScope = "https://management.azure.com/.default";

TEST_F(EntraClientTest, EveryCredentialKindObtainsAToken) {
  auto pem_cert = ClientCertificate::FromPEM(cert().key_pem + "\n" + cert().cert_pem);
  ASSERT_TRUE(pem_cert) << pem_cert.error().Message();
  auto pfx_cert = ClientCertificate::FromPKCS12(cert().pfx_base64, kPfxPassword);
  ASSERT_TRUE(pfx_cert) << pfx_cert.error().Message();
  // Holds the assertion registered for kWorkloadClient in the fixture, padded with whitespace that
  // the credential has to cope with.
  const std::string token_file = TempFile("federated", "  federated-token-from-file\n");

  struct Case {
    std::string name;
    // A factory rather than a finished credential, so construction happens in the loop, under the
    // case's trace. The lambdas capture by reference, so the certificates and the token file path
    // must outlive the loop.
    std::function<Result<TokenCredentialPtr>()> make;
    std::string issuer;     // who issued the token at the fake
    std::string client_id;  // whom it was issued to
    std::string scope;      // for what
  };
  const std::vector<Case> cases = {
      {"client secret", [&] { return NewClientSecretCredential(Authority(), kTenant, kSecretClient, kSecret, Options()); },
       "entra", kSecretClient, kScope},
      {"certificate from PEM",
       [&] { return NewClientCertificateCredential(Authority(), kTenant, kCertClient, *pem_cert, Options()); }, "entra",
       kCertClient, kScope},
      {"certificate from PKCS#12",
       [&] { return NewClientCertificateCredential(Authority(), kTenant, kCertClient, *pfx_cert, Options()); }, "entra",
       kCertClient, kScope},
      {"system-assigned managed identity", [&] { return NewManagedIdentityCredential("", Options()); }, "imds",
       "system", "https://management.azure.com"},
      {"user-assigned managed identity", [&] { return NewManagedIdentityCredential(kUserAssignedIdentity, Options()); },
       "imds", kUserAssignedIdentity, "https://management.azure.com"},
      {"App Service managed identity",
       [&] {
         // These two variables switch the same constructor from IMDS to the App Service endpoint;
         // the expected issuer appservice proves which one answered.
         return NewManagedIdentityCredential(
             kUserAssignedIdentity,
             Options({{"IDENTITY_ENDPOINT", server().BaseURL() + fakeazure::kAppServiceTokenPath},
                      {"IDENTITY_HEADER", server().entra().AppServiceSecret()}}));
       },
       "appservice", kUserAssignedIdentity, "https://management.azure.com"},
      {"workload identity from the environment",
       [&] {
         return NewWorkloadIdentityCredential("", "", "",
                                              Options({{"AZURE_TENANT_ID", kTenant},
                                                       {"AZURE_CLIENT_ID", kWorkloadClient},
                                                       {"AZURE_FEDERATED_TOKEN_FILE", token_file}}));
       },
       "entra", kWorkloadClient, kScope},
      {"client assertion",
       [&] {
         // No authority is passed here; it comes from AZURE_AUTHORITY_HOST in Options(). The
         // callback hands over the assertion without a file.
         return NewClientAssertionCredential(
             kTenant, kWorkloadClient, [](const Context&) -> Result<std::string> { return "federated-token-from-file"; },
             Options());
       },
       "entra", kWorkloadClient, kScope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cred = c.make();
    ASSERT_TRUE(cred) << cred.error().Message();
    const auto before = std::chrono::system_clock::now();
    auto tok = (*cred)->GetToken(Context::Background(), {kScope});
    ASSERT_TRUE(tok) << tok.error().Message();
    auto issued = server().entra().Lookup(tok->Token);
    ASSERT_TRUE(issued) << "the fake did not issue this token";
    EXPECT_EQ(issued->issuer, c.issuer);
    EXPECT_EQ(issued->client_id, c.client_id);
    EXPECT_EQ(issued->scope, c.scope);
    // The fixture sets a lifetime of 3600 seconds. The window runs from 3590 seconds after the
    // time before the call to 3601 after the time following it, which leaves room for rounding and
    // a slow exchange.
    EXPECT_GE(tok->ExpiresOn, before + std::chrono::seconds(3590));
    EXPECT_LE(tok->ExpiresOn, std::chrono::system_clock::now() + std::chrono::seconds(3601));
  }
}

TEST_F(EntraClientTest, CertificateAssertionVerifiesWithTheCertificatesKey) {
  auto c = ClientCertificate::FromPKCS12(cert().pfx_base64, kPfxPassword);
  ASSERT_TRUE(c);
  auto cred = NewClientCertificateCredential(Authority(), kTenant, kCertClient, *c, Options());
  ASSERT_TRUE(cred);
  ASSERT_TRUE((*cred)->GetToken(Context::Background(), {kScope}));

  auto seen = server().RequestsTo(fakeazure::TenantTokenPath(kTenant));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].FormValue("client_assertion_type"), kClientAssertionType);
  EXPECT_EQ(seen[0].FormValue("grant_type"), "client_credentials");
  EXPECT_TRUE(seen[0].FormValue("client_secret").empty());
  const std::string jwt = seen[0].FormValue("client_assertion");
  // A JWT is header.payload.signature, and base64url text has no dots. With fewer than two dots
  // both searches give the same result, one position or npos, and the check below stops the test
  // before substr is used.
  const size_t d2 = jwt.rfind('.');
  const size_t d1 = jwt.find('.');
  ASSERT_NE(d1, d2);

  auto header = nlohmann::json::parse(*sdk::crypto::Base64URLDecode(jwt.substr(0, d1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["typ"], "JWT");
  // x5t names the certificate by its thumbprint, which lets the receiver pick the key to verify
  // with.
  EXPECT_EQ(header["x5t"], *fakeazure::CertificateThumbprint(cert().cert_pem));
  auto claims = DecodeJWTClaims(jwt);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["aud"], server().BaseURL() + fakeazure::TenantTokenPath(kTenant));
  EXPECT_EQ((*claims)["iss"], kCertClient);
  EXPECT_EQ((*claims)["sub"], kCertClient);
  EXPECT_FALSE((*claims)["jti"].get<std::string>().empty());
  // 600 seconds are ten minutes, measured between two claims so that the check does not depend on
  // the current time.
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 600);
  EXPECT_EQ((*claims)["nbf"], (*claims)["iat"]);

  // The signature, checked here with the certificate's public key.
  BIO* bio = BIO_new_mem_buf(cert().cert_pem.data(), static_cast<int>(cert().cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EVP_PKEY* pub = X509_get_pubkey(x);
  const std::string sig = *sdk::crypto::Base64URLDecode(jwt.substr(d2 + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub), 1);
  // The signed text is the first d2 bytes: header and payload with the dot between them, but
  // without the second dot. Only 1 means verified; 0 and negative values are failures.
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(jwt.data()), d2),
            1);
  std::string tampered = jwt.substr(0, d2);
  tampered[d1 + 3] ^= 1;
  EXPECT_NE(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(tampered.data()), tampered.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  X509_free(x);
}

TEST_F(EntraClientTest, RefusalsKeepEntraIDsAnswerAndNeverTheSecret) {
  auto cred = NewClientSecretCredential(Authority(), kTenant, kSecretClient, "wrong-secret-value", Options());
  ASSERT_TRUE(cred);
  // The log is searched when all tests are over, so registering the value after the credential was
  // made still covers lines written earlier.
  RegisterSecret("wrong-secret-value");
  auto tok = (*cred)->GetToken(Context::Background(), {kScope});
  ASSERT_FALSE(tok);
  const std::string& msg = tok.error().Message();
  EXPECT_EQ(msg.find("wrong-secret-value"), std::string::npos);
  EXPECT_EQ(msg.rfind("ClientSecretCredential: authentication failed: 401 Unauthorized: {", 0), 0u) << msg;
  EXPECT_NE(msg.find(R"("error":"invalid_client")"), std::string::npos) << msg;
  EXPECT_NE(msg.find("AADSTS7000215"), std::string::npos);
  EXPECT_EQ(msg.find('\n'), std::string::npos) << "the answer stays on one line";
  EXPECT_EQ(SourceInChain(tok.error()), ErrorSource::kDownstream);

  // A multi-line answer is folded onto one line.
  Fault pretty;
  pretty.status = 400;
  pretty.body = "{\n  \"error\": \"invalid_scope\",\n  \"error_description\": \"bad\"\n}";
  pretty.times = 1;
  server().Script(fakeazure::TenantTokenPath(kTenant), pretty);
  auto folded = (*cred)->GetToken(Context::Background(), {kScope});
  ASSERT_FALSE(folded);
  // Each newline becomes one space and the indentation stays: the newline and two spaces after the
  // brace turn into three spaces.
  EXPECT_NE(folded.error().Message().find(R"(400 Bad Request: {   "error": "invalid_scope",)"), std::string::npos)
      << folded.error().Message();
}

TEST_F(EntraClientTest, BrokenAnswersAndNetworkFailures) {
  auto cred = NewClientSecretCredential(Authority(), kTenant, kSecretClient, kSecret, Options());
  ASSERT_TRUE(cred);
  struct Case {
    std::string name;
    Fault fault;
    std::string want;
  };
  Fault bad_json;
  bad_json.kind = Fault::Kind::kBadJSON;
  Fault no_token;
  no_token.status = 200;
  // A well-formed answer with status 200 that lacks only access_token, so neither the status nor
  // the JSON parser can be the cause of the failure.
  no_token.body = R"({"token_type":"Bearer","expires_in":3600})";
  Fault reset;
  reset.kind = Fault::Kind::kReset;
  const std::vector<Case> cases = {
      {"bad JSON", bad_json, "ClientSecretCredential: authentication failed: the token answer is not a JSON object"},
      {"no access token", no_token, "ClientSecretCredential: authentication failed: the token answer holds no access token"},
      {"connection reset", reset, "ClientSecretCredential: authentication failed: Post \""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Every attempt meets the fault: a reused connection that breaks is
    // tried once more on a new one.
    server().ClearScripts();
    server().Script(fakeazure::TenantTokenPath(kTenant), c.fault);
    auto tok = (*cred)->GetToken(Context::Background(), {kScope});
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message().rfind(c.want, 0), 0u) << tok.error().Message();
    EXPECT_EQ(SourceInChain(tok.error()), ErrorSource::kDownstream);
  }
}

// Lifetimes too long for the clock are clamped to its end, not wrapped into
// the past (which would make every token look expired).
TEST_F(EntraClientTest, LifetimesBeyondTheClockAreClamped) {
  // Covers the relative expires_in and the absolute expires_on, with plain numbers, a number sent
  // as text, and values beyond any 64-bit integer. 99999999999999 seconds are about 3.2 million
  // years, while a 64-bit clock counting nanoseconds from 1970 ends in the year 2262.
  for (const char* lifetime : {R"("expires_in":99999999999999)", R"("expires_in":1e300)", R"("expires_in":"99999999999999")",
                               R"("expires_on":1e30)", R"("expires_on":99999999999999)"}) {
    SCOPED_TRACE(lifetime);
    Fault answer;
    answer.status = 200;
    answer.body = std::string(R"({"token_type":"Bearer","access_token":"tok",)") + lifetime + "}";
    server().ClearScripts();
    server().Script(fakeazure::TenantTokenPath(kTenant), answer);
    auto cred = NewClientSecretCredential(Authority(), kTenant, kSecretClient, kSecret, Options());
    ASSERT_TRUE(cred);
    auto tok = (*cred)->GetToken(Context::Background(), {kScope});
    ASSERT_TRUE(tok) << tok.error().Message();
    // A hundred years is far longer than a real token lives yet short of the clock's end, so the
    // check needs no platform-specific maximum.
    EXPECT_GT(tok->ExpiresOn, std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100));
  }
  server().ClearScripts();
}

TEST_F(EntraClientTest, ManagedIdentityRequestShape) {
  auto cred = NewManagedIdentityCredential(kUserAssignedIdentity, Options());
  ASSERT_TRUE(cred);
  ASSERT_TRUE((*cred)->GetToken(Context::Background(), {"api://AzureADTokenExchange/.default"}));
  auto seen = server().RequestsTo(fakeazure::kIMDSTokenPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header.Get("Metadata"), "true");
  EXPECT_EQ(seen[0].Param("api-version"), "2018-02-01");
  EXPECT_EQ(seen[0].Param("resource"), "api://AzureADTokenExchange");
  EXPECT_EQ(seen[0].Param("client_id"), kUserAssignedIdentity);

  // The endpoint takes a single resource, so two scopes are refused with the credential's own
  // message.
  auto two = (*cred)->GetToken(Context::Background(), {"a/.default", "b/.default"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "ManagedIdentityCredential: a token request must name exactly one scope");

  // Construction does not reveal that the identity is unknown; the refusal arrives with the first
  // token request.
  auto unknown = NewManagedIdentityCredential("no-such-identity", Options());
  auto refused = (*unknown)->GetToken(Context::Background(), {kScope});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Identity not found"), std::string::npos) << refused.error().Message();
}

TEST_F(EntraClientTest, ConstructionChecks) {
  struct Case {
    std::string name;
    Result<TokenCredentialPtr> got;
    std::string want;
  };
  // The tenant becomes part of the token URL's path, so one with slashes is rejected. The
  // authority must use https even for localhost, unlike the assertion URL. The workload identity
  // case has no tenant in either place, as Options() sets no AZURE_TENANT_ID.
  const std::vector<Case> cases = {
      {"tenant with a path", NewClientSecretCredential(Authority(), "a/../b", kSecretClient, kSecret, Options()),
       "ClientSecretCredential: invalid tenant ID \"a/../b\""},
      {"plain-text authority", NewClientSecretCredential("http://localhost/", kTenant, kSecretClient, kSecret, Options()),
       "ClientSecretCredential: the authority host must use https"},
      {"no secret", NewClientSecretCredential(Authority(), kTenant, kSecretClient, "", Options()),
       "ClientSecretCredential: a client secret is required"},
      {"no certificate", NewClientCertificateCredential(Authority(), kTenant, kCertClient, nullptr, Options()),
       "ClientCertificateCredential: a certificate and its private key are required"},
      {"workload identity without tenant", NewWorkloadIdentityCredential("", "c", "/f", Options()),
       "WorkloadIdentityCredential: no tenant ID specified; set it in the settings or in AZURE_TENANT_ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(ClientCertificate, ParsingFailures) {
  auto pair = fakeazure::MakeClientCertificate("parse", "right");
  ASSERT_TRUE(pair);
  auto other = fakeazure::MakeClientCertificate("other", "x");
  struct Case {
    std::string name;
    Result<ClientCertificatePtr> got;
    std::string want;
  };
  // The archive inputs fail at different stages: *** is not Base64, hello decodes but is no
  // archive, and a real archive with the wrong password gets past both. The PEM inputs lack the
  // key, lack the certificate, or pair a certificate with another one's key.
  const std::vector<Case> cases = {
      {"wrong password", ClientCertificate::FromPKCS12(pair->pfx_base64, "wrong"),
       "the PKCS#12 archive cannot be opened: wrong password or unsupported format"},
      {"not base64", ClientCertificate::FromPKCS12("***", "right"), "the certificate is not valid Base64"},
      {"not an archive", ClientCertificate::FromPKCS12(sdk::crypto::Base64Encode("hello"), "right"),
       "the certificate is not a PKCS#12 archive"},
      {"no key", ClientCertificate::FromPEM(pair->cert_pem), "the certificate data holds no private key"},
      {"no certificate", ClientCertificate::FromPEM(pair->key_pem), "the certificate data holds no certificate"},
      {"foreign key", ClientCertificate::FromPEM(other->key_pem + "\n" + pair->cert_pem),
       "the private key does not belong to any of the certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message().rfind(c.want, 0), 0u) << c.got.error().Message();
  }
  // Certificate first, key second, extra chain certificates: the leaf is the key's.
  auto mixed = ClientCertificate::FromPEM(other->cert_pem + pair->cert_pem + pair->key_pem);
  ASSERT_TRUE(mixed) << mixed.error().Message();
  // The unrelated certificate stays in the chain and is counted: one leaf plus one extra makes 2.
  // The thumbprint is that of the second certificate in the text, so the leaf is chosen by its key
  // and not by its position.
  EXPECT_EQ(mixed->get()->ChainLength(), 2u);
  EXPECT_EQ(mixed->get()->Thumbprint(), *fakeazure::CertificateThumbprint(pair->cert_pem));
}

}  // namespace
}  // namespace kv::azure::tokens
