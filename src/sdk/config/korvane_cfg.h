#pragma once
// The host's configuration map sent with every call, with typed accessors.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kv::sdk::config {

class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(const std::string& name) const { return enabled_.contains(name); }
  const std::set<std::string>& enabled() const { return enabled_; }

 private:
  std::set<std::string> enabled_;
};

// Secure SOCKS proxy client configuration.
struct ClientCfg {
  std::string ClientCert;
  std::string ClientKey;
  std::vector<std::string> RootCAs;
  std::string ClientCertVal;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

struct OpenFeatureConfig {
  std::string ProviderType;
  std::string URL;
  std::chrono::nanoseconds CacheTTL{0};
  std::map<std::string, std::string> ContextAttrs;
};

// The marker error wrapped when no OpenFeature provider is configured.
const Error& ErrOpenFeatureNotConfigured();

class KorvaneCfg {
 public:
  KorvaneCfg() = default;  // absent: every key is absent
  explicit KorvaneCfg(std::map<std::string, std::string> config)
      : config_(std::make_shared<const std::map<std::string, std::string>>(std::move(config))) {}

  bool present() const { return config_ != nullptr; }
  std::string Get(const std::string& key) const;
  const std::map<std::string, std::string>& Config() const;
  FeatureToggles GetFeatureToggles() const;
  // GetFeatureToggles().IsEnabled(name), without building the set.
  bool FeatureToggleEnabled(std::string_view name) const;
  int64_t ResponseLimit() const;
  // No configuration (nullopt) when the proxy is not enabled.
  Result<std::optional<ClientCfg>> Proxy() const;
  std::string ProxyHash() const;
  Result<OpenFeatureConfig> OpenFeature() const;
  bool Equal(const KorvaneCfg& other) const;
  std::vector<std::string> Diff(const KorvaneCfg& other) const;

 private:
  std::shared_ptr<const std::map<std::string, std::string>> config_;
};

// The record placed in the call context, or an absent record.
KorvaneCfg KorvaneConfigFromContext(const Context& ctx);
Context WithKorvaneConfig(const Context& ctx, KorvaneCfg cfg);

}  // namespace kv::sdk::config
