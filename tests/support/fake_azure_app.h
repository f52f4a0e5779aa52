#pragma once
// A fakeazure server for tests of the datasource: services under
// *.azure.localhost and one client-secret app registered with its Entra ID.
#include <memory>
#include <string>

#include "base/error.h"
#include "fakeazure/server.h"

namespace kv::test {

Result<std::unique_ptr<fakeazure::Server>> StartFakeAzureWithApp(const std::string& tenant,
                                                                const std::string& client_id,
                                                                const std::string& secret);

}  // namespace kv::test
