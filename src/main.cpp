// The plugin executable: the plugin ID and the datasource factory handed to
// the runtime, with the build information embedded at build time.
#include <string>
#include <vector>

#include "sdk/backend/build_info.h"
#include "sdk/datasource/manage.h"

namespace {

// The Azure Monitor datasource is wired in here once it is part of the
// build; until then every datasource answers with this error.
kv::Result<kv::sdk::instancemgmt::InstancePtr> newDatasource(const kv::Context&,
                                                             const kv::sdk::backend::DataSourceInstanceSettings&) {
  return kv::Fail("the Azure Monitor datasource is not part of this build");
}

}  // namespace

int main(int argc, char** argv) {
  kv::sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(KV_BUILD_TIME, KV_PLUGIN_ID, KV_PLUGIN_VERSION));
  return kv::sdk::datasource::Main(std::vector<std::string>(argv, argv + argc), KV_PLUGIN_ID, newDatasource);
}
