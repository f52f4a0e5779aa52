/*
 * Decides who caused a failure by walking an error's cause chain for source marks and for recorded
 * facts such as time-outs or errno values. The checks widen in steps: cancellation is part of
 * downstream, which is part of the HTTP check. The verdict for a call is kept in a cell inside its
 * context, which WithErrorSourceCell must add before WithSource can write to it.
 */
#include "sdk/backend/error_source.h"

#include <cerrno>

namespace kv::sdk::backend {

namespace {

// The number of gRPC's Cancelled status, compared with the plain integer in ErrorFacts.
constexpr int kGRPCCancelled = 1;

bool isNetworkSyscallFailure(int code) {
  return code == ECONNRESET || code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH;
}

// True when a network-operation (or, with `or_url`, a URL) error in the chain
// holds, itself or below it, facts satisfying `pred`.
template <typename Pred>
bool insideNetworkError(const Error& err, bool or_url, Pred pred) {
  for (Error e = err; e; e = e.Cause()) {
    const ErrorFacts* f = e.Facts();
    // The search starts at the network error, so facts recorded only above it do not count: an
    // ECONNREFUSED with no network operation at or above it is not matched.
    if (f && (f->network_op || (or_url && f->url_error)) && AnyFacts(e, pred)) return true;
  }
  return false;
}

}  // namespace

Error DownstreamError(const Error& err) { return Error::WithSource(ErrorSource::kDownstream, err); }

Error PluginError(const Error& err) { return Error::WithSource(ErrorSource::kPlugin, err); }

bool IsCancelledError(const Error& err) {
  if (Is(err, ErrCanceled())) return true;
  return AnyFacts(err, [](const ErrorFacts& f) { return f.cancelled || f.grpc_code == kGRPCCancelled; });
}

bool IsDownstreamError(const Error& err) {
  // A downstream mark at any depth is enough, even beneath a plugin mark.
  for (Error e = err; e; e = e.Cause()) {
    if (e.OwnSource() == ErrorSource::kDownstream) return true;
  }
  if (AnyFacts(err, [](const ErrorFacts& f) { return f.timeout || f.deadline_exceeded; })) return true;
  return IsCancelledError(err);
}

bool IsDownstreamHTTPError(const Error& err) {
  if (IsDownstreamError(err)) return true;
  if (insideNetworkError(err, false, [](const ErrorFacts& f) { return isNetworkSyscallFailure(f.sys_errno); })) {
    return true;
  }
  if (AnyFacts(err, [](const ErrorFacts& f) { return f.dns_not_found || f.tls_verification; })) return true;
  // An end of input alone proves nothing, since reading a local file gives one too; it counts only
  // within a network or URL error. The errno test above accepts network operations only.
  return insideNetworkError(err, true, [](const ErrorFacts& f) { return f.eof; });
}

Context WithErrorSourceCell(const Context& ctx) { return ctx.With(ErrorSourceCell()); }

std::string ErrorSourceFromContext(const Context& ctx) {
  const ErrorSourceCell* cell = ctx.Value<ErrorSourceCell>();
  if (!cell) return std::string(ErrorSourceText(ErrorSource::kPlugin));
  return std::string(ErrorSourceText(cell->Get()));
}

kv::Status WithSource(const Context& ctx, ErrorSource source) {
  const ErrorSourceCell* cell = ctx.Value<ErrorSourceCell>();
  if (!cell) return Fail("the provided context does not have a status source");
  // Copies of the cell share one value, so code holding an earlier copy of this context sees the
  // change.
  cell->Set(source);
  return {};
}

}  // namespace kv::sdk::backend
