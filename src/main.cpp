// The plugin executable: the plugin ID and the datasource factory handed to
// the runtime, with the build information embedded at build time.
#include <string>
#include <vector>

#include "azuremonitor/datasource.h"
#include "base/allocator_tuning.h"
#include "sdk/backend/build_info.h"
#include "sdk/datasource/manage.h"

int main(int argc, char** argv) {
  kv::base::TuneAllocatorForAnswers();
  kv::sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(KV_BUILD_TIME, KV_PLUGIN_ID, KV_PLUGIN_VERSION));
  return kv::sdk::datasource::Main(std::vector<std::string>(argv, argv + argc), KV_PLUGIN_ID, kv::azmon::NewDatasource);
}
