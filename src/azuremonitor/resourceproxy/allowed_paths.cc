/*
 * Decides whether an editor request may be forwarded, by comparing it with a fixed table. The
 * target's raw text is screened first, and only then are the patterns tried, so the patterns can
 * assume plain segments. The table is compiled on first use and shared by all later calls.
 */
#include "azuremonitor/resourceproxy/allowed_paths.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "azuremonitor/route_names.h"
#include "base/path_segments.h"

namespace kv::azmon::resourceproxy {

namespace {

struct AllowedPath {
  std::string service;
  std::string method;
  // RE2 objects can be neither copied nor moved; the pointer lets the vector grow.
  std::unique_ptr<const RE2> pattern;
};

// Built once per process and never changed.
const std::vector<AllowedPath>& allowList() {
  // The list is never deleted, so it stays usable during process exit. If the initialiser throws,
  // the static remains unset and the next call tries again.
  static const std::vector<AllowedPath>* list = [] {
    struct Entry {
      const char* service;
      const char* method;
      const char* pattern;
    };
    // "[^/%]+" stands for exactly one segment, while "[^%]+" may span several, so
    // "/subscriptions/s1/resourceGroups/g1/providers/microsoft.insights/metrics" matches the
    // metrics entry. Keep "^" and "$" in new entries: matching is partial, and without them a
    // longer path would pass.
    static constexpr Entry kEntries[] = {
        {kAzureMonitor, "GET", R"(^/subscriptions$)"},
        {kAzureMonitor, "GET", R"(^/subscriptions/[^/%]+/locations$)"},
        {kAzureMonitor, "GET", R"((?i)^/subscriptions/[^/%]+/providers/microsoft\.cloudhealth/healthmodels$)"},
        {kAzureMonitor, "GET", R"((?i)^/subscriptions/[^/%]+/providers/microsoft\.operationalinsights/workspaces$)"},
        {kAzureMonitor, "GET", R"((?i)^/subscriptions/[^%]+/providers/microsoft\.insights/metricnamespaces$)"},
        {kAzureMonitor, "GET", R"((?i)^/subscriptions/[^%]+/providers/microsoft\.insights/metricdefinitions$)"},
        {kAzureMonitor, "GET", R"((?i)^/subscriptions/[^%]+/providers/microsoft\.insights/metrics$)"},
        {kAzureMonitor, "GET",
         R"((?i)^/subscriptions/[^%]+/providers/microsoft\.operationalinsights/workspaces/[^/%]+/tables/[^/%]+$)"},
        {kAzureLogAnalytics, "GET", R"(^/v1/metadata$)"},
        {kAzureLogAnalytics, "GET", R"(^/v1/subscriptions/[^%]+/metadata$)"},
        {kAzureLogAnalytics, "POST", R"(^/usage/basiclogs$)"},
        {kAzureResourceGraph, "POST", R"((?i)^/providers/microsoft\.resourcegraph/resources$)"},
    };
    auto* out = new std::vector<AllowedPath>();
    for (const Entry& e : kEntries) {
      auto re = std::make_unique<const RE2>(e.pattern);
      // A pattern that does not compile would silently refuse its paths.
      if (!re->ok()) throw std::logic_error(std::string("resource path pattern does not compile: ") + e.pattern);
      out->push_back({e.service, e.method, std::move(re)});
    }
    return out;
  }();
  return *list;
}

bool hasUnsafeByte(std::string_view target) {
  for (char ch : target) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps UTF-8 text from being refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '\\' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool isAllowedResourcePath(std::string_view service, std::string_view method, std::string_view target) {
  if (hasUnsafeByte(target) || target.find("//") != std::string_view::npos || base::HasDotSegment(target)) return false;
  const re2::StringPiece text(target.data(), target.size());
  for (const AllowedPath& entry : allowList()) {
    // Service and method are compared exactly, so "get" does not match "GET"; only patterns with
    // "(?i)" ignore case.
    if (entry.service == service && entry.method == method && RE2::PartialMatch(text, *entry.pattern)) return true;
  }
  return false;
}

}  // namespace kv::azmon::resourceproxy
