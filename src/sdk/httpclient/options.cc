/*
 * Builds the client options of a datasource from three sources: its JSON settings, its decrypted
 * secrets and the host configuration in the context. The small readers at the top decide how
 * strict each member is: text of the wrong type refuses the settings, while booleans and numbers
 * fall back to false or zero. The main function returns at the first failure, so a caller never
 * gets half-filled options.
 */
#include "sdk/httpclient/options.h"

#include <cmath>

#include "base/json_reader.h"

namespace kv::sdk::httpclient {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A member expected as text: absent is empty; another JSON type refuses the
// settings rather than guessing.
Result<std::string> textMember(const json& doc, std::string_view key) {
  const json* v = base::FindMember(doc, key);
  // An explicit null counts as absent.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail("invalid datasource settings: \"" + std::string(key) + "\" must be a string");
  return v->get<std::string>();
}

bool boolMember(const json& doc, std::string_view key) {
  const json* v = base::FindMember(doc, key);
  // Only a JSON true switches a setting on; the text "true" or the number 1 reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Present and a number: the number; present otherwise: zero; absent: the default.
double numberMember(const json& doc, std::string_view key, double fallback) {
  const json* v = base::FindMember(doc, key);
  if (v == nullptr) return fallback;
  // A null or a text such as "30" is present but no number, so it gives zero and not the default.
  return v->is_number() ? v->get<double>() : 0;
}

nanoseconds secondsMember(const json& doc, std::string_view key, nanoseconds fallback) {
  // The default passes through whole seconds, so any fraction of a second in it is lost.
  const double fallback_s = static_cast<double>(std::chrono::duration_cast<seconds>(fallback).count());
  const double s = std::trunc(numberMember(doc, key, fallback_s));
  // Nanoseconds in 64 bits reach about 9.22e9 seconds, and the bound keeps the conversion below
  // that. So 1.9 becomes one second, while 1e10 becomes zero.
  if (!std::isfinite(s) || std::fabs(s) > 9.2e9) return nanoseconds(0);
  return seconds(static_cast<int64_t>(s));
}

int64_t countMember(const json& doc, std::string_view key, int64_t fallback) {
  const double n = std::trunc(numberMember(doc, key, static_cast<double>(fallback)));
  // Stays under the int64_t maximum of about 9.22e18, beyond which the cast would be undefined.
  if (!std::isfinite(n) || std::fabs(n) > 9.2e18) return 0;
  return static_cast<int64_t>(n);
}

std::string secure(const backend::DataSourceInstanceSettings& s, const std::string& key) {
  auto it = s.DecryptedSecureJSONData.find(key);
  return it == s.DecryptedSecureJSONData.end() ? std::string() : it->second;
}

// Tells a stored empty secret from a missing one, which secure() reports alike.
bool hasSecure(const backend::DataSourceInstanceSettings& s, const std::string& key) {
  return s.DecryptedSecureJSONData.contains(key);
}

}  // namespace

Result<Options> HTTPClientOptions(const backend::DataSourceInstanceSettings& settings, const Context& ctx) {
  json doc = json::object();
  // Empty settings are not parsed; the empty object then yields the default for each member.
  if (!settings.JSONData.empty()) {
    auto parsed = base::ParseJSON(settings.JSONData);
    if (!parsed) return Fail(parsed.error());
    doc = std::move(*parsed);
  }

  Options opts;
  TimeoutOptions& t = opts.Timeouts;
  const TimeoutOptions defaults;
  t.Timeout = secondsMember(doc, "timeout", defaults.Timeout);
  t.DialTimeout = secondsMember(doc, "dialTimeout", defaults.DialTimeout);
  t.KeepAlive = secondsMember(doc, "httpKeepAlive", defaults.KeepAlive);
  t.TLSHandshakeTimeout = secondsMember(doc, "httpTLSHandshakeTimeout", defaults.TLSHandshakeTimeout);
  t.ExpectContinueTimeout = secondsMember(doc, "httpExpectContinueTimeout", defaults.ExpectContinueTimeout);
  t.MaxConnsPerHost = countMember(doc, "httpMaxConnsPerHost", defaults.MaxConnsPerHost);
  t.MaxIdleConns = countMember(doc, "httpMaxIdleConns", defaults.MaxIdleConns);
  t.MaxIdleConnsPerHost = countMember(doc, "httpMaxIdleConnsPerHost", defaults.MaxIdleConnsPerHost);
  t.IdleConnTimeout = secondsMember(doc, "httpIdleConnTimeout", defaults.IdleConnTimeout);

  // Basic authentication: the instance's own switch, then a plain user name,
  // then the JSON members.
  if (settings.BasicAuthEnabled) {
    // The branches are exclusive and the first match wins, even with an empty user name. The
    // password's key differs too: the plain user name goes with "password", the other two with
    // "basicAuthPassword".
    opts.BasicAuth = BasicAuthOptions{settings.BasicAuthUser, secure(settings, "basicAuthPassword")};
  } else if (!settings.User.empty()) {
    opts.BasicAuth = BasicAuthOptions{settings.User, secure(settings, "password")};
  } else if (boolMember(doc, "basicAuth")) {
    auto user = textMember(doc, "basicAuthUser");
    if (!user) return Fail(user.error());
    opts.BasicAuth = BasicAuthOptions{*user, secure(settings, "basicAuthPassword")};
  }

  const bool tls_auth = boolMember(doc, "tlsAuth");
  const bool tls_ca = boolMember(doc, "tlsAuthWithCACert");
  const bool tls_skip = boolMember(doc, "tlsSkipVerify");
  if (tls_auth || tls_ca || tls_skip) {
    TLSOptions tls;
    tls.InsecureSkipVerify = tls_skip;
    // With tlsSkipVerify alone the server name is not read, so one of the wrong type causes no
    // failure then.
    if (tls_auth || tls_ca) {
      auto server_name = textMember(doc, "serverName");
      if (!server_name) return Fail(server_name.error());
      tls.ServerName = *server_name;
      if (tls_ca) tls.CACertificate = secure(settings, "tlsCACert");
      if (tls_auth) {
        tls.ClientCertificate = secure(settings, "tlsClientCert");
        tls.ClientKey = secure(settings, "tlsClientKey");
      }
    }
    opts.TLS = std::move(tls);
  }

  for (int n = 1;; ++n) {
    const std::string name_key = "httpHeaderName" + std::to_string(n);
    // Numbering must have no gaps: with names 1, 2 and 4 present the loop ends at 3 and the fourth
    // is ignored.
    if (base::FindMember(doc, name_key) == nullptr) break;
    auto name = textMember(doc, name_key);
    if (!name) return Fail(name.error());
    const std::string value_key = "httpHeaderValue" + std::to_string(n);
    // A name without a stored value is skipped, but the search goes on. Add keeps both values when
    // two entries share a name.
    if (hasSecure(settings, value_key)) opts.Header.Add(*name, secure(settings, value_key));
  }

  // The metrics middleware takes its type label from "datasource_type".
  opts.Labels = {{"datasource_name", settings.Name},
                 {"datasource_uid", settings.UID},
                 {"datasource_type", settings.Type}};

  const config::KorvaneCfg cfg = config::KorvaneConfigFromContext(ctx);
  if (cfg.GetFeatureToggles().IsEnabled("pluginsForceTls13")) {
    // Done after the block above, so certificates set there are kept. Equal lower and upper bounds
    // leave TLS 1.3 as the sole version.
    if (!opts.TLS) opts.TLS = TLSOptions{};
    opts.TLS->MinVersion = kTLSVersion13;
    opts.TLS->MaxVersion = kTLSVersion13;
  }

  auto proxy = cfg.Proxy();
  // A broken proxy configuration fails here even if the datasource doesn't use the proxy; a
  // missing one is an empty optional and no error.
  if (!proxy) return Fail(proxy.error());
  if (boolMember(doc, "enableSecureSocksProxy") && proxy->has_value()) {
    ProxyOptions p;
    p.Enabled = true;
    p.ClientCfg = **proxy;
    auto username = textMember(doc, "secureSocksProxyUsername");
    if (!username) return Fail(username.error());
    // The UID stands in only when the member is absent; a present but empty name stays empty.
    p.Username = base::FindMember(doc, "secureSocksProxyUsername") ? *username : settings.UID;
    p.Password = secure(settings, "secureSocksProxyPassword");
    // The proxy shares "timeout" with the client but has its own default of 30 seconds. Its
    // keep-alive is a separate member from "httpKeepAlive".
    p.Timeout = secondsMember(doc, "timeout", seconds(30));
    p.KeepAlive = secondsMember(doc, "keepAlive", seconds(30));
    opts.ProxyOptions = std::move(p);
  }
  return opts;
}

}  // namespace kv::sdk::httpclient
