#pragma once
// The endpoints a route may send its bearer token to: exact hosts (with "*"
// labels) and "*.suffix" patterns, each with a scheme and a port.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace kv::azure::httpauth {

class Allowlist {
 public:
  // Fails with "invalid allow endpoint: %w" or "invalid allow endpoint '%s':
  // scheme '%s' requires explicit port".
  static Result<Allowlist> New(const std::vector<std::string>& patterns);

  bool IsAllowed(const base::URL* url) const;
  bool IsAllowed(const base::URL& url) const { return IsAllowed(&url); }

 private:
  struct Entry {
    std::string scheme;
    std::string port;
    std::string host;        // exact host, or the suffix from the dot on (".example.com")
    bool suffix = false;
    bool nested = false;     // the suffix holds another "*"
  };
  static bool matches(const Entry& e, const base::URL& url, const std::string& port);
  std::vector<Entry> entries_;
};

}  // namespace kv::azure::httpauth
