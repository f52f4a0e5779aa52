/*
 * Keeps the build document as text behind a mutex and parses it anew on each GetBuildInfo call.
 * SetBuildInfoJSON has to run first, as GetBuildInfo fails while the text is empty.
 */
#include "sdk/backend/build_info.h"

#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kv::sdk::backend {

namespace {
std::mutex g_mu;
// Built on first use, so it does not depend on the order of static initialization. Callers hold
// g_mu.
std::string& embedded() {
  static std::string json;
  return json;
}
}  // namespace

std::string BuildInfo::JSON() const {
  base::JsonWriter w;
  w.BeginObject().Key("time").Int(Time).Key("pluginID").String(PluginID).Key("version").String(Version).EndObject();
  return w.Take();
}

void SetBuildInfoJSON(std::string json) {
  std::lock_guard lock(g_mu);
  embedded() = std::move(json);
}

Result<BuildInfo> GetBuildInfo() {
  std::string json;
  {
    // Copies under the lock, so that parsing runs outside it.
    std::lock_guard lock(g_mu);
    json = embedded();
  }
  if (json.empty()) return Fail("build info was not set when this was compiled");
  auto doc = base::ParseJSON(json);
  if (!doc) return Fail(doc.error());
  BuildInfo info;
  // A missing member or one of another type keeps its default instead of failing.
  if (const auto* t = base::FindMember(*doc, "time"); t && t->is_number_integer()) info.Time = t->get<int64_t>();
  if (const auto* p = base::FindMember(*doc, "pluginID"); p && p->is_string()) info.PluginID = p->get<std::string>();
  if (const auto* v = base::FindMember(*doc, "version"); v && v->is_string()) info.Version = v->get<std::string>();
  return info;
}

}  // namespace kv::sdk::backend
