/*
 * Logs each operation that passes through the chain: a debug line before it, a completion line
 * after it, and one error line for each failed response inside an answered query. AroundHandler
 * routes the operations into around, where running the call yields the outcome that the later
 * lines are built from.
 */
#include <chrono>

#include "sdk/backend/error_source.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"
#include "sdk/log/context_logger.h"

namespace kv::sdk::backend {

namespace {

class LoggerMiddleware : public AroundHandler {
 public:
  LoggerMiddleware(HandlerPtr next, log::Logger logger) : AroundHandler(std::move(next)), logger_(std::move(logger)) {}

 protected:
  void around(const Context& ctx, const PluginContext&, const Call& call) override {
    const log::Logger logger = log::FromContext(ctx, logger_);
    logger.Debug("Plugin Request Started");
    // The steady clock keeps wall-clock adjustments out of the measured duration.
    const auto start = std::chrono::steady_clock::now();
    const CallOutcome o = call(ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // The level follows the status, not o.err: any status other than kError is logged at Info.
    const log::Level level = o.status == RequestStatus::kError ? log::Level::kError : log::Level::kInfo;
    // The pairs on the stack (short texts), the error's only when there is one.
    const log::Value status = RequestStatusText(o.status);
    const log::Value duration = log::Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    // Read after the call, so that a source recorded while it ran is the one logged.
    const log::Value source = ErrorSourceFromContext(ctx);
    if (o.err) {
      const log::Value pairs[] = {"status", status, "duration", duration, "error", o.err, "statusSource", source};
      logger.Log(level, "Plugin Request Completed", pairs);
    } else {
      const log::Value pairs[] = {"status", status, "duration", duration, "statusSource", source};
      logger.Log(level, "Plugin Request Completed", pairs);
    }

    // Null for operations other than queries and for queries that gave no response.
    if (!o.query) return;
    for (const auto& [ref_id, resp] : o.query->Responses) {
      if (!resp.Error) continue;
      // A response without a valid source is attributed to the plugin.
      const ErrorSource src = IsValidErrorSource(resp.ErrorSource) ? resp.ErrorSource : ErrorSource::kPlugin;
      logger.Error("Partial data response error", {"refID", ref_id, "status", resp.Status, "error", resp.Error,
                                                   "statusSource", ErrorSourceText(src)});
    }
  }

 private:
  log::Logger logger_;
};

}  // namespace

HandlerMiddleware NewLoggerMiddleware(log::Logger logger) {
  return [logger](HandlerPtr next) { return std::make_shared<LoggerMiddleware>(std::move(next), logger); };
}

}  // namespace kv::sdk::backend
