// The host-wide Azure settings, from the host configuration of a call or
// from the environment, with the custom clouds JSON inside them.
//
// Input: a JSON object of text values (the configuration keys), or any
// other text, which is read as the custom clouds JSON.
#include "azure/settings/clouds.h"
#include "azure/settings/read_settings.h"
#include "fuzz_support.h"
#include "sdk/config/korvane_cfg.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto clouds = azure::settings::ParseCustomClouds(text)) {
    azure::settings::AzureSettings s;
    fuzz::Check(static_cast<bool>(azure::settings::SetCustomClouds(s, text)), "parsed clouds are refused");
    for (const auto& c : *clouds) {
      auto found = azure::settings::GetCloud(s, c.Name);
      fuzz::Check(static_cast<bool>(found), "a custom cloud is not found by its name", c.Name);
    }
  }

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return 0;
  std::map<std::string, std::string> values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->is_string()) values[it.key()] = it->get<std::string>();
  }
  const Context ctx = sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(values));
  (void)azure::settings::ReadFromContext(ctx, fuzz::CheckingLogger());
  (void)azure::settings::ReadFromEnv(base::MapEnv(values));
  (void)azure::settings::ReadSettings(ctx, base::MapEnv(values), fuzz::CheckingLogger());
  return 0;
}
