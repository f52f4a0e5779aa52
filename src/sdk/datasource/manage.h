#pragma once
// The start-up of a datasource plugin process: command line, profiling,
// tracing, the per-datasource instance machinery and serving.
#include <string>
#include <vector>

#include "sdk/backend/manage.h"
#include "sdk/datasource/instance_provider.h"

namespace kv::sdk::datasource {

using ManageOpts = backend::ManageOpts;

// Builds the instance machinery around `factory` and serves it. A missing
// factory is a programming error (std::logic_error "fn cannot be nil").
kv::Status Manage(const std::string& plugin_id, InstanceFactoryFunc factory, const ManageOpts& opts);

// The whole process: parses the options (the build-information mode and a
// bad option end it here), then Manage. Returns the exit status: 0 normal
// end, 1 start-up failure (logged), 2 bad option.
int Main(const std::vector<std::string>& args, const std::string& plugin_id, InstanceFactoryFunc factory,
         ManageOpts opts = {});

}  // namespace kv::sdk::datasource
