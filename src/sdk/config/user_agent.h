#pragma once
// The host's user agent: "Korvane/<version> (<os>; <arch>)".
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kv::sdk::useragent {

class UserAgent {
 public:
  UserAgent() = default;  // the unknown user agent
  UserAgent(std::string version, std::string os, std::string arch)
      : version_(std::move(version)), os_(std::move(os)), arch_(std::move(arch)), unknown_(false) {}

  const std::string& KorvaneVersion() const { return version_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }
  std::string String() const;

 private:
  std::string version_ = "0.0.0";
  std::string os_ = "unknown";
  std::string arch_ = "unknown";
  bool unknown_ = true;
};

// Fails with "invalid user agent format".
Result<UserAgent> Parse(const std::string& text);
UserAgent FromContext(const Context& ctx);
Context WithUserAgent(const Context& ctx, UserAgent ua);

}  // namespace kv::sdk::useragent
