// The requests of Log Analytics queries (workspace and resource-centric,
// basic logs, the dashboard's time range), built from a mutated query
// document and datasource settings: see request_builder.h for what every
// request must satisfy.
#include "request_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::RunRequestBuilder(data, size, kv::azmon::kAzureLogAnalytics,
                              R"json({"tables":[{"name":"PrimaryResult","columns":[{"name":"TimeGenerated","type":"datetime"},)json"
                              R"json({"name":"Computer","type":"string"},{"name":"v","type":"real"}],)json"
                              R"json("rows":[["2024-05-01T10:00:00Z","vm-1",1.5]]}]})json");
  return 0;
}
