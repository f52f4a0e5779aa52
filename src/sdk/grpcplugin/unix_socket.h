#pragma once
// The listening socket's file: a unique path and, for a configured group,
// read/write access for that group.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::sdk::grpcplugin {

// A fresh, unused path named "plugin…" in `dir` (the system temporary
// directory when empty): a unique empty file is made there and removed again.
Result<std::string> NewUnixSocketPath(std::string_view dir);

// Gives `group` (a numeric ID or a group name) read/write access to the
// socket: changes its group and sets the mode to 0660.
kv::Status ApplySocketGroup(const std::string& path, std::string_view group);

}  // namespace kv::sdk::grpcplugin
