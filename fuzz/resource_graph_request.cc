// The requests of Resource Graph queries over the listed subscriptions,
// built from a mutated query document and datasource settings: see
// request_builder.h for what every request must satisfy.
#include "request_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::RunRequestBuilder(data, size, kv::azmon::kAzureResourceGraph,
                              R"json({"totalRecords":1,"count":1,)json"
                              R"json("data":{"columns":[{"name":"name","type":"string"}],"rows":[["vm-1"]]}})json");
  return 0;
}
