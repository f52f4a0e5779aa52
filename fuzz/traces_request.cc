// The requests of Application Insights trace queries (the correlation
// lookup of the operation's components, then the trace KQL), built from a
// mutated query document and datasource settings: see request_builder.h for
// what every request must satisfy.
#include "request_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::RunRequestBuilder(data, size, kv::azmon::kAzureTraces,
                              R"json({"tables":[{"name":"PrimaryResult",)json"
                              R"json("columns":[{"name":"operation_Id","type":"string"}],"rows":[["op-1"]]}]})json");
  return 0;
}
