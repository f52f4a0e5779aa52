#include "tests/support/fake_azure_app.h"

#include "fakeazure/entra.h"

namespace kv::test {

Result<std::unique_ptr<fakeazure::Server>> StartFakeAzureWithApp(const std::string& tenant,
                                                                const std::string& client_id,
                                                                const std::string& secret) {
  fakeazure::Server::Options o;
  o.service_domain = "azure.localhost";
  auto server = fakeazure::Server::Start(o);
  if (!server) return Fail(server.error());
  (*server)->entra().AddApp({tenant, client_id, secret, "", {}});
  return std::move(*server);
}

}  // namespace kv::test
