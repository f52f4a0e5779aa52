// A datasource's settings as the host sends them: the JSON settings, the
// decrypted secure settings and the host configuration. Building the
// instance must succeed or fail cleanly, never with a secret in the error
// or the log; the decoded service settings round-trip.
//
// Input: the JSON settings, optionally followed by a line "#secure" and a
// JSON object of secure values, then a line "#host" and a JSON object of
// host configuration values.
#include "azuremonitor/instance_settings.h"
#include "azuremonitor/route_names.h"
#include "azuremonitor/route_timeouts.h"
#include "azuremonitor/types/az_route.h"
#include "azuremonitor/types/settings.h"
#include "base/json_reader.h"
#include "fuzz_support.h"
#include "sdk/config/korvane_cfg.h"

using namespace kv;

namespace {

std::map<std::string, std::string> stringMap(std::string_view text) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

bool holdsSecret(std::string_view text, const std::map<std::string, std::string>& secure) {
  for (const auto& [k, v] : secure) {
    if (v.size() >= 8 && text.find(v) != std::string_view::npos) return true;
  }
  return false;
}

class SecretCheckingSink : public sdk::log::Sink {
 public:
  explicit SecretCheckingSink(const std::map<std::string, std::string>& secure) : secure_(secure) {}
  void WriteLine(std::string_view line) override {
    fuzz::Check(!holdsSecret(line, secure_), "a log line carries a secure value", line);
    auto j = nlohmann::json::parse(line, nullptr, false);
    fuzz::Check(j.is_object(), "a log line is not a JSON object", line);
  }

 private:
  const std::map<std::string, std::string>& secure_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [json_data, rest] = fuzz::SplitAt(fuzz::Text(data, size), "#secure");
  auto [secure_text, host_text] = fuzz::SplitAt(rest, "#host");

  // The service settings on their own.
  if (auto doc = nlohmann::json::parse(json_data, nullptr, false); !doc.is_discarded()) {
    if (auto s = azmon::types::DecodeAzureMonitorSettings(doc)) {
      const std::string written = azmon::types::ToJSON(*s);
      auto again = azmon::types::DecodeAzureMonitorSettings(nlohmann::json::parse(written, nullptr, false));
      fuzz::Check(again && azmon::types::ToJSON(*again) == written, "the service settings do not round-trip", written);
    }
    if (const auto* routes = base::FindMember(doc, "customizedRoutes")) (void)azmon::types::DecodeRouteMap(*routes);
    if (doc.is_object()) (void)azmon::legacyTimeout(doc);
  }

  sdk::backend::DataSourceInstanceSettings settings;
  settings.ID = 1;
  settings.UID = "fuzz";
  settings.Name = "Fuzz";
  settings.JSONData = std::string(json_data);
  settings.DecryptedSecureJSONData = stringMap(secure_text);
  // The secure values are known to the checks only if they are not also in
  // the plain settings (the host would have put them there).
  for (auto it = settings.DecryptedSecureJSONData.begin(); it != settings.DecryptedSecureJSONData.end();) {
    if (holdsSecret(json_data, {*it}) || holdsSecret(host_text, {*it})) it = settings.DecryptedSecureJSONData.erase(it);
    else ++it;
  }

  const Context ctx = sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(stringMap(host_text)));
  azmon::InstanceSettingsOptions opts;
  opts.env = base::MapEnv({});
  static const std::vector<std::string> kServices = {azmon::kAzureMonitor, azmon::kAzureLogAnalytics,
                                                     azmon::kAzureResourceGraph, azmon::kAzureTraces};
  auto factory = azmon::NewInstanceSettings(sdk::httpclient::NewProvider(), kServices,
                                            sdk::log::Logger(std::make_shared<SecretCheckingSink>(
                                                settings.DecryptedSecureJSONData)),
                                            opts);
  auto info = factory(ctx, settings);
  if (!info) {
    fuzz::Check(!holdsSecret(info.error().Message(), settings.DecryptedSecureJSONData),
                "an instance error carries a secure value", info.error().Message());
  }
  return 0;
}
