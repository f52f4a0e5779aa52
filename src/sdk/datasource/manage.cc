/*
 * Starts a datasource plugin process in two layers. Main turns the arguments into options, may
 * finish early with an exit status, and otherwise calls Manage, which sets up profiling and
 * tracing, wraps the factory in an instance manager and hands over to the backend's serving call.
 */
#include "sdk/datasource/manage.h"

#include <iostream>
#include <stdexcept>

#include "base/env.h"
#include "sdk/backend/command_line.h"
#include "sdk/backend/profiling.h"
#include "sdk/backend/tracing_setup.h"
#include "sdk/instancemgmt/auto_manager.h"
#include "sdk/instancemgmt/selecting_manager.h"
#include "sdk/log/logger.h"

namespace kv::sdk::datasource {

kv::Status Manage(const std::string& plugin_id, InstanceFactoryFunc factory, const ManageOpts& opts) {
  backend::SetupProfiling(base::ProcessEnv(), plugin_id, log::Default());
  if (auto st = backend::SetupTracer(base::ProcessEnv(), plugin_id, opts.CustomAttributes); !st) {
    return Fail(st.error());
  }
  if (!factory) throw std::logic_error("fn cannot be nil");
  // One manager object fills all five handler roles below, so every kind of request goes through
  // the same instance handling.
  auto handler = std::make_shared<instancemgmt::Manager>(instancemgmt::New(NewInstanceProvider(std::move(factory))));
  backend::Handlers handlers{
      .QueryDataHandler = handler,
      .QueryChunkedDataHandler = handler,
      .CallResourceHandler = handler,
      .CheckHealthHandler = handler,
      .StreamHandler = handler,
  };
  return backend::Manage(plugin_id, std::move(handlers), opts);
}

int Main(const std::vector<std::string>& args, const std::string& plugin_id, InstanceFactoryFunc factory,
         ManageOpts opts) {
  const std::string program = args.empty() ? plugin_id : args.front();
  // Skips the program name; with empty args both iterators are equal, which gives an empty list
  // instead of stepping past the end.
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto parsed = backend::ParseCommandLine(rest, program, std::cerr);
  if (parsed.exit_status) return *parsed.exit_status;
  if (auto status = backend::RunBuildInfoMode(parsed.options, std::cout, std::cerr)) return *status;
  // The command line wins over any Standalone value the caller put in opts.
  opts.Standalone = parsed.options.standalone;
  if (auto st = Manage(plugin_id, std::move(factory), opts); !st) {
    log::Default().Error(st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace kv::sdk::datasource
