// The host configuration sent with every call: feature toggles, the
// response limit, the proxy and flag-service settings, and the user agent.
//
// Input: a JSON object of text values (the configuration keys), or any
// other text, which is read as a user agent.
#include "fuzz_support.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/config/user_agent.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  if (auto ua = sdk::useragent::Parse(text)) (void)ua->String();

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return 0;
  std::map<std::string, std::string> values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->is_string()) values[it.key()] = it->get<std::string>();
  }
  const sdk::config::KorvaneCfg cfg(values);
  (void)cfg.GetFeatureToggles();
  (void)cfg.ResponseLimit();
  (void)cfg.Proxy();
  (void)cfg.ProxyHash();
  (void)cfg.OpenFeature();
  fuzz::Check(cfg.Equal(sdk::config::KorvaneCfg(values)), "a configuration differs from its copy");
  fuzz::Check(cfg.Diff(sdk::config::KorvaneCfg(values)).empty(), "a configuration has differences from its copy");
  return 0;
}
