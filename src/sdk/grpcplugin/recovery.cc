/*
 * Runs a handler body and turns an exception that escapes it into an error log with a stack trace
 * plus an UNKNOWN status carrying the exception's text, so nothing is thrown on to gRPC.
 */
#include "sdk/grpcplugin/recovery.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "sdk/log/logger.h"

namespace kv::sdk::grpcplugin {

namespace {

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) out.append(symbols[i]);
    out.push_back('\n');
  }
  // The array and its strings are one allocation, so one free releases both; freeing null does
  // nothing.
  std::free(symbols);
  return out;
}

grpc::Status panicked(const std::string& what) {
  log::Default().Error("panic triggered", {"error", what, "stack", stackTrace()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

}  // namespace

grpc::Status RecoverCall(base::FunctionRef<grpc::Status()> body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown failure");
  }
}

}  // namespace kv::sdk::grpcplugin
