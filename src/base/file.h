#pragma once
// Reading small files whole, with a bound on how much is read.
#include <cstddef>
#include <string>

#include "base/error.h"

namespace kv::base {

// At most `max_bytes` of the file at `path`. Errors read "open <path>: <reason>"
// or "read <path>: <reason>", the reason in lower case ("no such file or directory").
Result<std::string> ReadFileUpTo(const std::string& path, size_t max_bytes);

}  // namespace kv::base
