/*
 * Outgoing requests get a User-Agent that names the host first and the plugin second. The plugin's
 * id and version are looked up once, when the middleware is built, while the host part is read
 * from each call's context.
 */
#include "sdk/backend/build_info.h"
#include "sdk/config/user_agent.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

Result<PluginBuildInfo> EmbeddedBuildInfo() {
  auto info = backend::GetBuildInfo();
  if (!info) return Fail(info.error());
  return PluginBuildInfo{info->PluginID, info->Version};
}

MiddlewarePtr UserAgentMiddleware(const BuildInfoFunc& build_info, const log::Logger& logger) {
  std::optional<PluginBuildInfo> info;
  if (build_info) {
    // A failed lookup isn't retried: `info` stays empty for the life of the middleware, and
    // requests pass through untouched.
    if (auto r = build_info(); r) info = std::move(*r);
  }
  if (!info) logger.Debug("failed to get plugin build info, HTTP requests will not have a user agent set");
  return MiddlewareFunc(kUserAgentMiddlewareName, [info](const Context& ctx, Request& req, const Next& next) {
    // A User-Agent already on the request wins. For id "p" and version "1.2" the plugin part is
    // "p/1.2", after the host and a space.
    if (info && !req.header.Has("User-Agent")) {
      const std::string plugin = info->PluginID + "/" + info->Version;
      const useragent::UserAgent host = useragent::FromContext(ctx);
      req.header.Set("User-Agent", host.IsUnknown() ? "Korvane " + plugin : host.String() + " " + plugin);
    }
    return next(ctx, req);
  });
}

}  // namespace kv::sdk::httpclient
