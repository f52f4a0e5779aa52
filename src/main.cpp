// The plugin executable: the plugin ID and the datasource factory handed to
// the runtime, with the build information embedded at build time.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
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
  // glibc gives threads that meet on the heap arenas of their own, up to
  // eight per core, and memory freed in one arena serves none of the others.
  // gRPC and HTTP threads come and go under load, so resident memory crept
  // up query after query. One arena per core (at least two) bounds that; an
  // operator's MALLOC_ARENA_MAX still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  }
  kv::sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(KV_BUILD_TIME, KV_PLUGIN_ID, KV_PLUGIN_VERSION));
  return kv::sdk::datasource::Main(std::vector<std::string>(argv, argv + argc), KV_PLUGIN_ID, kv::azmon::NewDatasource);
}
