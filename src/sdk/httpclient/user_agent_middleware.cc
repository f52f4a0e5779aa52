/*
 * Sets a User-Agent naming the host and the plugin on outgoing HTTP requests. The plugin part is
 * built once, when the middleware is made, while the host part is read from each request's
 * context. Without build info the requests still go on to `next`, just without the header.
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
  // An empty function and a failed lookup end the same way: `info` stays empty.
  if (build_info) {
    if (auto r = build_info(); r) info = std::move(*r);
  }
  if (!info) logger.Debug("failed to get plugin build info, HTTP requests will not have a user agent set");
  const std::string plugin = info ? info->PluginID + "/" + info->Version : std::string();
  // Inside the lambda `info` is a bool hiding the outer optional; the text is already in `plugin`.
  return MiddlewareFunc(kUserAgentMiddlewareName, [info = info.has_value(), plugin](const Context& ctx, Request& req,
                                                                                    const Next& next) {
    // A User-Agent already on the request is kept.
    if (info && !req.header.Has("User-Agent")) {
      const auto* host = ctx.Value<useragent::UserAgent>();
      // Written in one buffer: the host's user agent (as String() puts it),
      // a blank and the plugin, or "Korvane <plugin>" without one.
      std::string value;
      if (!host || host->IsUnknown()) {
        value.reserve(8 + plugin.size());
        value.append("Korvane ").append(plugin);
      } else {
        // The fixed pieces take 14 characters (8 + 2 + 2 + 2), so 16 covers them.
        value.reserve(16 + host->KorvaneVersion().size() + host->OS().size() + host->Arch().size() + plugin.size());
        value.append("Korvane/").append(host->KorvaneVersion()).append(" (").append(host->OS()).append("; ");
        value.append(host->Arch()).append(") ").append(plugin);
      }
      req.header.Set("User-Agent", std::move(value));
    }
    return next(ctx, req);
  });
}

}  // namespace kv::sdk::httpclient
