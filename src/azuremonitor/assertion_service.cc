/*
 * Fills blanks in the in-memory workload-identity settings from environment variables, field by
 * field.
 */
#include "azuremonitor/assertion_service.h"

#include "base/format.h"

namespace kv::azmon {
namespace {

void fill(std::string& field, const base::EnvLookup& env, const char* name) {
  if (!field.empty()) return;
  // An unset variable leaves the field empty, and one holding only blanks trims to empty too.
  if (auto v = env(name)) field = std::string(base::TrimSpace(*v));
}

}  // namespace

void applyAssertionService(azure::settings::AzureSettings& settings, const base::EnvLookup& env) {
  // The first test also protects the dereference of WorkloadIdentitySettings in the second.
  if (!settings.WorkloadIdentitySettings || !settings.WorkloadIdentitySettings->InMemory) return;
  auto& w = *settings.WorkloadIdentitySettings;
  fill(w.AssertionURL, env, "KV_PLUGIN_TOKENSVC_URL");
  fill(w.AssertionCallerToken, env, "KV_PLUGIN_TOKENSVC_MINT_TOKEN");
  fill(w.AssertionCallerTokenFile, env, "KV_PLUGIN_TOKENSVC_TOKEN_FILE");
  fill(w.StackID, env, "KV_PLUGIN_TOKENSVC_STACK_ID");
}

}  // namespace kv::azmon
