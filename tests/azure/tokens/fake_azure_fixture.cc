/*
 * Prepares the fake server, a client certificate and a temporary directory once for each suite,
 * and resets the server's state before each test. Alongside, a global GoogleTest environment sends
 * the process log to a file and, after all suites, searches it for the texts collected by
 * RegisterSecret() and for token prefixes. The registered secrets are therefore shared by the
 * whole process, while a server lives only as long as its suite.
 */
#include "fake_azure_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/env.h"
#include "sdk/log/logger.h"

namespace kv::azure::tokens::testing {

namespace {

std::mutex secrets_mu;
std::set<std::string>& secrets() {
  // Created on first use, so it does not depend on the order of static initialization.
  static std::set<std::string> s;
  return s;
}

// Every log line of the process goes to a file that is searched for
// secrets and issued tokens when the tests end.
class LogWatch : public ::testing::Environment {
 public:
  void SetUp() override {
    // Makes TLS clients that use OpenSSL's default trust file accept the fake's certificate;
    // environments are set up before any suite starts.
    setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
    char tmpl[] = "/tmp/kv-token-logs-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    sdk::log::SetProcessSinkFd(fd_);
  }
  void TearDown() override {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string logs = ss.str();
    std::lock_guard lock(secrets_mu);
    for (const auto& s : secrets()) {
      EXPECT_EQ(logs.find(s), std::string::npos) << "a secret reached the log";
    }
    for (const char* prefix : {"fake-entra-", "fake-imds-", "fake-appservice-", "fake-user-identity-"}) {
      EXPECT_EQ(logs.find(prefix), std::string::npos) << "an access token reached the log";
    }
    unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::string path_;
};

const auto* const kLogWatch = ::testing::AddGlobalTestEnvironment(new LogWatch);

}  // namespace

void RegisterSecret(const std::string& secret) {
  std::lock_guard lock(secrets_mu);
  // The text must not be empty: find() would report it at position 0 of any log and fail the run.
  secrets().insert(secret);
}

std::unique_ptr<fakeazure::Server> FakeAzureTest::server_;
std::unique_ptr<fakeazure::ClientCertificate> FakeAzureTest::cert_;
std::string FakeAzureTest::temp_dir_;

void FakeAzureTest::SetUpTestSuite() {
  auto s = fakeazure::Server::Start(fakeazure::Server::Options{.plain_http = true});
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);
  auto c = fakeazure::MakeClientCertificate("cert-app", kPfxPassword);
  ASSERT_TRUE(c) << c.error().Message();
  cert_ = std::make_unique<fakeazure::ClientCertificate>(*c);
  char tmpl[] = "/tmp/kv-token-tests-XXXXXX";
  temp_dir_ = mkdtemp(tmpl);
  // Key and archive are registered by a piece from the middle, past the PEM header line, so a log
  // need not hold the whole text to match.
  for (const std::string& s : {std::string(kSecret), std::string(kPfxPassword), std::string(kCallerToken),
                               cert_->key_pem.substr(40, 64), cert_->pfx_base64.substr(100, 64)}) {
    RegisterSecret(s);
  }
}

void FakeAzureTest::TearDownTestSuite() {
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

void FakeAzureTest::SetUp() {
  server().ClearScripts();
  server().ClearRequests();
  auto& entra = server().entra();
  entra.AddApp({kTenant, kSecretClient, kSecret, "", {}});
  entra.AddApp({kTenant, kCertClient, "", cert().cert_pem, {}});
  entra.AddApp({kTenant, kWorkloadClient, "", "", {"federated-token-from-file"}});
  entra.EnableSystemIdentity(true);
  entra.AddUserAssignedIdentity(kUserAssignedIdentity);
  // Set again for each test because some tests clear it.
  entra.SetAssertionCallerToken(kCallerToken);
  entra.SetTokenLifetime(std::chrono::seconds(3600));
}

std::map<std::string, std::string> FakeAzureTest::Env() const {
  return {{"AZURE_AUTHORITY_HOST", Authority()}, {"AZURE_POD_IDENTITY_AUTHORITY_HOST", server().BaseURL()}};
}

EntraClientOptions FakeAzureTest::Options(std::map<std::string, std::string> extra) const {
  auto env = Env();
  // Entries of extra replace defaults of the same name.
  for (auto& [k, v] : extra) env[k] = v;
  EntraClientOptions o;
  o.env = base::MapEnv(std::move(env));
  return o;
}

std::string FakeAzureTest::TempFile(const std::string& name, const std::string& content) const {
  const std::string path = temp_dir_ + "/" + name;
  // Truncation lets a test replace a file under the same name. The stream's destructor writes
  // everything out before the caller uses the path.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  return path;
}

}  // namespace kv::azure::tokens::testing
