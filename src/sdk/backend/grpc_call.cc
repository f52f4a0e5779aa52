#include "sdk/backend/grpc_call.h"

#include <chrono>

namespace kv::sdk::backend {

grpc::Status RunUnguarded(const std::function<grpc::Status()>& body) { return body(); }

Context ContextFromServerContext(grpc::ServerContextBase* server_context) {
  Context ctx = Context::Background().WithCancelProbe([server_context] { return server_context->IsCancelled(); });
  const auto deadline = server_context->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto left = deadline - std::chrono::system_clock::now();
    ctx = ctx.WithDeadline(Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left));
  }
  return ctx;
}

grpc::Status ToGRPCStatus(const Error& err) {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  for (Error e = err; e; e = e.Cause()) {
    const ErrorFacts* f = e.Facts();
    if (f && f->grpc_code > 0 && f->grpc_code <= 16) {
      code = static_cast<grpc::StatusCode>(f->grpc_code);
      break;
    }
  }
  return grpc::Status(code, err.Message());
}

}  // namespace kv::sdk::backend
