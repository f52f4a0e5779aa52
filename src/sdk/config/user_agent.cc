/*
 * Formats and parses the host's user agent and carries it in a call context, where a missing entry
 * reads as the unknown agent.
 */
#include "sdk/config/user_agent.h"

#include <re2/re2.h>

namespace kv::sdk::useragent {

std::string UserAgent::String() const { return "Korvane/" + version_ + " (" + os_ + "; " + arch_ + ")"; }

Result<UserAgent> Parse(const std::string& text) {
  // Compiled once, on first use. Non-blank text may follow the three numbers, so "11.0.0-pre" is a
  // valid version and "11.0" is not.
  static const re2::RE2 pattern(
      R"(^Korvane/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
  std::string version, os, arch;
  if (!re2::RE2::FullMatch(text, pattern, &version, &os, &arch)) {
    return Fail("invalid user agent format");
  }
  return UserAgent(std::move(version), std::move(os), std::move(arch));
}

UserAgent FromContext(const Context& ctx) {
  const UserAgent* ua = ctx.Value<UserAgent>();
  return ua ? *ua : UserAgent();
}

Context WithUserAgent(const Context& ctx, UserAgent ua) { return ctx.With(std::move(ua)); }

}  // namespace kv::sdk::useragent
