/*
 * Maps errors to HTTP-like statuses from the facts attached to them.
 */
#include "sdk/backend/status.h"

#include <cerrno>

#include "sdk/httpclient/http.h"

namespace kv::sdk::backend {

namespace {

// The order decides when several facts hold: an error marked both as time-out and as permission
// failure gives 504.
int guessErrorStatus(const Error& err) {
  const ErrorFacts* f = err.Facts();
  if (f && (f->timeout || f->deadline_exceeded)) return 504;
  if (f && (f->permission || f->sys_errno == EACCES || f->sys_errno == EPERM)) return 401;
  if (AnyFacts(err, [](const ErrorFacts& x) { return x.sys_errno == ECONNREFUSED; })) return 502;
  return 500;
}

}  // namespace

bool StatusIsValid(int status) { return status >= 100 && status <= 599; }

std::string_view StatusText(int status) {
  std::string_view text = httpclient::StatusText(status);
  return text.empty() ? httpclient::StatusText(500) : text;
}

int StatusFromError(const Error& err) {
  int status = guessErrorStatus(err);
  // Stops at the first cause that is not 500: a plain wrapper around an EACCES error goes from 500
  // to 401.
  for (Error e = err.Cause(); status == 500 && e; e = e.Cause()) status = guessErrorStatus(e);
  return status;
}

}  // namespace kv::sdk::backend
