#pragma once
// hostsim's check-health command.
#include <string>

#include "base/error.h"
#include "hostsim/commands.h"
#include "sdk/backend/records.h"

namespace hostsim {

// "CheckHealth: status=<STATUS>[ message=<message>]", then the details: the
// lines of a "verboseMessage" text one by one, indented; other details as
// they came.
std::string DescribeCheckHealthResult(const kv::sdk::backend::CheckHealthResult& result);

kv::Status CheckHealthCommand(CommandContext& c);

}  // namespace hostsim
