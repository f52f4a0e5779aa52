// The plugin executable: the plugin ID and the datasource factory handed to
// the runtime, with the build information embedded at build time.
#include <malloc.h>

#include <string>
#include <vector>

#include "azuremonitor/datasource.h"
#include "sdk/backend/build_info.h"
#include "sdk/datasource/manage.h"

int main(int argc, char** argv) {
  // Answers are built in buffers of up to a few MiB each, one after another:
  // keep those on the heap and keep freed heap memory, so an answer does not
  // map fresh pages and fault on each of them.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  kv::sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(KV_BUILD_TIME, KV_PLUGIN_ID, KV_PLUGIN_VERSION));
  return kv::sdk::datasource::Main(std::vector<std::string>(argv, argv + argc), KV_PLUGIN_ID, kv::azmon::NewDatasource);
}
