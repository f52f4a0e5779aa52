#pragma once
// HTTP-like statuses of failed queries and calls, and the status an error gets.
#include <string_view>

#include "base/error.h"

namespace kv::sdk::backend {

// A status is valid when it lies in 100 to 599.
bool StatusIsValid(int status);
// The standard reason phrase; a code without one reads as the phrase of 500.
std::string_view StatusText(int status);
// 504 for a time-out, 401 for a permission error, 502 for a refused
// connection, else 500; a 500 is refined by looking at the wrapped cause.
int StatusFromError(const Error& err);

}  // namespace kv::sdk::backend
