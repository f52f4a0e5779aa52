// The plugin executable: the plugin ID and the datasource factory handed to
// the runtime, with the build information embedded at build time.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "azuremonitor/datasource.h"
#include "sdk/backend/build_info.h"
#include "sdk/datasource/manage.h"

int main(int argc, char** argv) {
#if defined(__x86_64__)
  // The JSON decoders are built for this CPU level (see CMakeLists.txt).
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("sse4.2") || !__builtin_cpu_supports("pclmul")) {
    std::fprintf(stderr, "%s: this CPU lacks SSE4.2 or PCLMUL, which this build requires\n", KV_PLUGIN_ID);
    return 1;
  }
#endif
  // Answers are built in buffers of up to a few MiB each, one after another:
  // keep those on the heap and keep freed heap memory, so an answer does not
  // map fresh pages and fault on each of them.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  kv::sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(KV_BUILD_TIME, KV_PLUGIN_ID, KV_PLUGIN_VERSION));
  return kv::sdk::datasource::Main(std::vector<std::string>(argv, argv + argc), KV_PLUGIN_ID, kv::azmon::NewDatasource);
}
