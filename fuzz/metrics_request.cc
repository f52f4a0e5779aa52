// The requests of metrics queries (resource-manager requests per resource,
// the regional batch API and its fallback), built from a mutated query
// document and datasource settings: see request_builder.h for what every
// request must satisfy.
#include "request_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::RunRequestBuilder(data, size, kv::azmon::kAzureMonitor,
                              R"json({"value":[]})json");
  return 0;
}
