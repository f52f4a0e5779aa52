#pragma once
// Error sources: whether a failure is the plugin's own ("plugin") or comes
// from a system behind it ("downstream"), and the per-call cell in which the
// request middlewares settle the source of a call.
#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kv::sdk::backend {

// An ErrorWithSource of source "downstream" around `err`.
Error DownstreamError(const Error& err);
// An ErrorWithSource of source "plugin" around `err`.
Error PluginError(const Error& err);

// The call's context was cancelled, or the error is a gRPC Cancelled status.
bool IsCancelledError(const Error& err);
// Marked downstream, a network time-out, an I/O deadline, or a cancellation.
bool IsDownstreamError(const Error& err);
// IsDownstreamError, or a network failure that only a system behind the
// plugin can cause: reset/refused/unreachable, unknown host name, failed
// certificate verification, or an unexpected end of the connection.
bool IsDownstreamHTTPError(const Error& err);

// The mutable error-source cell of one call. It lives in the call's
// context (WithErrorSourceCell), so every context derived from the call's
// sees and changes the one value; it is moved there once, never copied.
class ErrorSourceCell {
 public:
  explicit ErrorSourceCell(ErrorSource initial = ErrorSource::kPlugin) : value_(initial) {}
  ErrorSourceCell(ErrorSourceCell&& other) noexcept : value_(other.value_.load()) {}
  ErrorSourceCell(const ErrorSourceCell&) = delete;
  ErrorSourceCell& operator=(const ErrorSourceCell&) = delete;
  ErrorSource Get() const { return value_.load(); }
  void Set(ErrorSource s) const { value_.store(s); }

 private:
  mutable std::atomic<ErrorSource> value_;
};

// A copy of `ctx` holding a fresh cell whose source is "plugin".
Context WithErrorSourceCell(const Context& ctx);
// The source in the call's cell, or "plugin" when the call has no cell.
std::string ErrorSourceFromContext(const Context& ctx);
// Writes `source` into the call's cell; fails without a cell.
kv::Status WithSource(const Context& ctx, ErrorSource source);

}  // namespace kv::sdk::backend
