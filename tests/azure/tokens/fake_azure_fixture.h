#pragma once
// Shared set-up of the token tests: the fake Azure server with registered
// applications and identities, the environment the Entra ID client reads,
// and a watch on the log lines for secrets.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "azure/tokens/entra_client.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"

namespace kv::azure::tokens::testing {

inline constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";
inline constexpr char kSecretClient[] = "secret-app";
inline constexpr char kSecret[] = "s3cr3t-value-~!";
inline constexpr char kCertClient[] = "cert-app";
inline constexpr char kPfxPassword[] = "pfx-pa55word";
inline constexpr char kWorkloadClient[] = "workload-app";
inline constexpr char kUserAssignedIdentity[] = "uami-client-id";
inline constexpr char kCallerToken[] = "caller-token-xyz";

// Adds text that must never reach a log line.
void RegisterSecret(const std::string& secret);

class FakeAzureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Entra ID client options against the fake, with `extra` environment.
  EntraClientOptions Options(std::map<std::string, std::string> extra = {}) const;
  std::map<std::string, std::string> Env() const;
  std::string Authority() const { return server().BaseURL() + "/"; }
  // A file holding `content`, removed with the suite.
  std::string TempFile(const std::string& name, const std::string& content) const;

  static fakeazure::Server& server() { return *server_; }
  static const fakeazure::ClientCertificate& cert() { return *cert_; }

 private:
  static std::unique_ptr<fakeazure::Server> server_;
  static std::unique_ptr<fakeazure::ClientCertificate> cert_;
  static std::string temp_dir_;
};

}  // namespace kv::azure::tokens::testing
