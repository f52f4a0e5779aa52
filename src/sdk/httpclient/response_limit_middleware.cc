/*
 * Caps response bodies. The limit for a call comes from the context, else the host configuration,
 * else the environment; the middleware writes it into the request, runs the rest of the chain and
 * then rewrites a too-large body error into one that names the limit. It counts no bytes itself:
 * it relies on the chain below to honour max_response_bytes and to set body_error.
 */
#include <cerrno>
#include <cstdlib>

#include "base/env.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

const ErrorKind kResponseLimitExceeded{"response limit exceeded"};

namespace {

struct ResponseLimitValue {
  int64_t limit = 0;
};

// The positive integer of the environment variable, else 0.
int64_t environmentLimit() {
  static const std::string kName = "KV_DATAPROXY_RESPONSE_LIMIT";
  const auto v = base::LookupEnv(kName);
  if (!v || v->empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v->c_str(), &end, 10);
  // The whole value must be a number: "10MB" stops at the M and counts as unset, as do zero,
  // negative and overflowing values.
  if (errno != 0 || end == v->c_str() || *end != '\0' || n <= 0) return 0;
  return n;
}

std::string label(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace

Context WithResponseLimit(const Context& ctx, int64_t limit) { return ctx.With(ResponseLimitValue{limit}); }

int64_t EffectiveResponseLimit(const Context& ctx) {
  // Zero or less means not set at this level, so the next source is asked.
  if (int64_t n = ResponseLimitFromContext(ctx); n > 0) return n;
  if (const auto* host = ctx.Value<config::KorvaneCfg>()) {
    if (int64_t n = host->ResponseLimit(); n > 0) return n;
  }
  return environmentLimit();
}

int64_t ResponseLimitFromContext(const Context& ctx) {
  const auto* v = ctx.Value<ResponseLimitValue>();
  return v ? v->limit : 0;
}

MiddlewarePtr ResponseLimitMiddleware(std::map<std::string, std::string> labels, const log::Logger& logger) {
  return MiddlewareFunc(
      kResponseLimitMiddlewareName,
      [uid = label(labels, "datasource_uid"), name = label(labels, "datasource_name"), logger](
          const Context& ctx, Request& req, const Next& next) -> Result<Response> {
        const int64_t limit = EffectiveResponseLimit(ctx);
        if (limit <= 0) return next(ctx, req);
        // A caller's own smaller cap stays, and so does its own error.
        const bool ours = req.max_response_bytes <= 0 || req.max_response_bytes >= limit;
        if (ours) req.max_response_bytes = limit;
        auto resp = next(ctx, req);
        if (!ours || !resp || resp->status == 101 || !Is(resp->body_error, ErrResponseTooLarge())) return resp;
        // One answer, one body: the warning is written once per body.
        logger.Warn("downstream response body exceeded limit",
                    {"datasource_uid", uid, "datasource_name", name, "limit_bytes", static_cast<long long>(limit)});
        resp->body_error =
            Error::WithCause(
                "error: " + resp->body_error.Message() + ", response limit is set to: " + std::to_string(limit),
                resp->body_error)
                .WithKind(kResponseLimitExceeded);
        return resp;
      });
}

}  // namespace kv::sdk::httpclient
