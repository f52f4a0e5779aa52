/*
 * Turns a map of string settings into typed ones: feature toggles, a response limit, proxy
 * settings and OpenFeature settings. Most getters read through Get, which answers an absent
 * config, an absent key and an empty value alike with an empty string. ResponseLimit and ProxyHash
 * fall back to a neutral value on bad text, while Proxy and OpenFeature return an error that names
 * the key. Equal and Diff compare two configs, and the last two functions carry a config inside a
 * Context.
 */
#include "sdk/config/korvane_cfg.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>

#include "base/format.h"
#include "base/json_reader.h"
#include "sdk/log/logger.h"

namespace kv::sdk::config {
namespace {

const std::string kFeatureToggles = "KV_INSTANCE_FEATURE_TOGGLES_ENABLE";
const std::string kResponseLimit = "KV_RESPONSE_LIMIT";

const std::string kProxyEnabled = "KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
const std::string kProxyAllowInsecure = "KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
const std::string kProxyRootCAVals = "KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
const std::string kProxyClientCert = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
const std::string kProxyClientCertVal = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
const std::string kProxyClientKey = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
const std::string kProxyClientKeyVal = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
const std::string kProxyRootCA = "KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
const std::string kProxyAddress = "KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
const std::string kProxyServerName = "KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

const std::string kOpenFeatureURL = "KV_INSTANCE_OPENFEATURE_PROVIDER_URL";
const std::string kOpenFeatureType = "KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE";
const std::string kOpenFeatureTTL = "KV_INSTANCE_OPENFEATURE_CACHE_TTL";
const std::string kOpenFeatureContext = "KV_INSTANCE_OPENFEATURE_CONTEXT";

// (The keys are strings, not literals: a look-up with a literal would build
// a string for every call.)

// The largest whole number of seconds whose nanoseconds fit in int64.
constexpr int64_t kMaxDurationSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;

// Config returns a reference, so an absent config needs a map that outlives the call.
const std::map<std::string, std::string>& emptyMap() {
  static const std::map<std::string, std::string> m;
  return m;
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. Callers that don't want those test the text first or drop them
// afterwards.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Strict signed decimal: optional sign, then digits only; no blanks.
Result<int64_t> parseInt64(std::string_view s) {
  auto fail = [s](const char* why) { return Fail("parsing " + base::Quote(s) + ": " + why); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Refuses an empty text and a lone sign, which the loop below would let through as 0.
  if (i == s.size()) return fail("invalid syntax");
  // Accumulate as a negative number so that the minimum value fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int d = c - '0';
    // Tests whether acc * 10 - d would fall below the minimum, without computing it. With acc at
    // -922337203685477580, the digit 8 gives a bound of -922337203685477580 and passes, reaching
    // the minimum exactly; the digit 9 gives -922337203685477579, and acc lies below it.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      // Scanning goes on after an overflow, so that a later non-digit is still reported as invalid
      // syntax.
      continue;
    }
    acc = acc * 10 - d;
  }
  if (overflow) return fail("value out of range");
  if (!negative) {
    // 9223372036854775808 without a minus sign ends here: the minimum has no positive counterpart,
    // and negating it would overflow.
    if (acc == kMin) return fail("value out of range");
    acc = -acc;
  }
  return acc;
}

// Takes just these spellings; "tRUE", "yes" or a text with blanks is an error.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail("parsing " + base::Quote(s) + ": invalid syntax");
}

struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block of `text`, or nullopt when there is none.
std::optional<PemBlock> decodePem(const std::string& text) {
  // The BIO reads from text without copying it, so text must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    // A failed read leaves entries in OpenSSL's error queue for this thread, where a later OpenSSL
    // call's error check could mistake them for its own.
    ERR_clear_error();
    return std::nullopt;
  }
  // Built with an explicit length because the decoded bytes may contain zeros. The copies are made
  // before OpenSSL's three buffers are freed.
  PemBlock block{name ? name : "", std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

// OpenFeature attaches this as the cause when the URL is missing, which sets that case apart from
// malformed settings.
const Error& ErrOpenFeatureNotConfigured() {
  static const Error e = Error::New("OpenFeature provider discovery not configured");
  return e;
}

std::string KorvaneCfg::Get(const std::string& key) const {
  if (!config_) return {};
  auto it = config_->find(key);
  return it == config_->end() ? std::string() : it->second;
}

const std::map<std::string, std::string>& KorvaneCfg::Config() const {
  return config_ ? *config_ : emptyMap();
}

FeatureToggles KorvaneCfg::GetFeatureToggles() const {
  const std::string value = Get(kFeatureToggles);
  std::set<std::string> enabled;
  // Splitting an empty value would enable one toggle with an empty name.
  if (value.empty()) return FeatureToggles(std::move(enabled));
  // The pieces are taken as they stand: a blank after a comma is part of the name.
  for (auto& piece : splitAll(value, ',')) enabled.insert(std::move(piece));
  return FeatureToggles(std::move(enabled));
}

bool KorvaneCfg::FeatureToggleEnabled(std::string_view name) const {
  if (!config_) return false;
  auto it = config_->find(kFeatureToggles);
  // An empty value has no toggles; without this test an empty name would match its single empty
  // piece.
  if (it == config_->end() || it->second.empty()) return false;
  // The pieces as GetFeatureToggles takes them, compared where they stand.
  std::string_view rest = it->second;
  while (true) {
    const size_t comma = rest.find(',');
    // When no comma is left, substr takes the whole rest, so the last piece is compared before the
    // loop gives up. For "a,b" it compares "a", then "b".
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

int64_t KorvaneCfg::ResponseLimit() const {
  const std::string value = Get(kResponseLimit);
  if (value.empty()) return 0;  // the usual case, without building the parse error
  auto v = parseInt64(value);
  // A text that does not parse gives 0, the same answer as an unset limit.
  return v ? *v : 0;
}

Result<std::optional<ClientCfg>> KorvaneCfg::Proxy() const {
  // Only the exact text "true" turns the proxy on; "1" or "TRUE", which parseBool would accept,
  // leave it off. The empty optional is a success that means no proxy, not an error.
  if (Get(kProxyEnabled) != "true") return std::optional<ClientCfg>();

  ClientCfg cfg;
  if (const std::string v = Get(kProxyAllowInsecure); !v.empty()) {
    auto b = parseBool(v);
    if (!b) {
      return Fail(Error::Wrap(std::string("parsing ") + kProxyAllowInsecure + ", value must be a boolean",
                              b.error()));
    }
    cfg.AllowInsecure = *b;
  }
  // The test keeps the list empty when the key is unset, as splitAll would return one empty
  // certificate.
  if (const std::string v = Get(kProxyRootCAVals); !v.empty()) cfg.RootCAsVals = splitAll(v, ',');
  cfg.ClientCert = Get(kProxyClientCert);
  cfg.ClientCertVal = Get(kProxyClientCertVal);
  cfg.ClientKey = Get(kProxyClientKey);
  cfg.ClientKeyVal = Get(kProxyClientKeyVal);
  // Paths separated by blanks; runs of blanks do not make empty paths.
  for (auto& path : splitAll(Get(kProxyRootCA), ' ')) {
    if (!path.empty()) cfg.RootCAs.push_back(std::move(path));
  }
  cfg.ProxyAddress = Get(kProxyAddress);
  cfg.ServerName = Get(kProxyServerName);
  return std::optional<ClientCfg>(std::move(cfg));
}

// Derives a four-character tag from the end of the decoded client key. The result is empty when no
// key value is set, and also when the key is unusable, which is logged as a warning.
std::string KorvaneCfg::ProxyHash() const {
  const std::string value = Get(kProxyClientKeyVal);
  if (value.empty()) return {};
  const auto block = decodePem(value);
  if (!block) {
    log::Default().Warn("ProxyHash(): key contents are not PEM-encoded");
    return {};
  }
  // The label must match exactly, so a block labelled "RSA PRIVATE KEY" is refused too.
  if (block->type != "PRIVATE KEY") {
    log::Default().Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return {};
  }
  // Keeps the size() - 3 below from wrapping around.
  if (block->bytes.size() < 3) {
    log::Default().Warn("ProxyHash(): key contents too short");
    return {};
  }
  // Three bytes encode to exactly four Base64 characters, no padding.
  unsigned char out[5] = {};
  // EVP_EncodeBlock also writes a closing zero, hence five bytes of room for four characters.
  // Final bytes 01 02 03 give "AQID".
  EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(block->bytes.data() + block->bytes.size() - 3), 3);
  return std::string(reinterpret_cast<const char*>(out), 4);
}

Result<OpenFeatureConfig> KorvaneCfg::OpenFeature() const {
  OpenFeatureConfig cfg;
  cfg.URL = Get(kOpenFeatureURL);
  if (cfg.URL.empty()) {
    return Fail(Error::WithCause(ErrOpenFeatureNotConfigured().Message() + ": " + kOpenFeatureURL +
                                     " is empty or not set. A more recent version of Korvane may be required",
                                 ErrOpenFeatureNotConfigured()));
  }
  cfg.ProviderType = Get(kOpenFeatureType);
  // A URL without a type is a plain error, without the not-configured cause.
  if (cfg.ProviderType.empty()) {
    return Fail(std::string(kOpenFeatureType) + " is empty or not set although " + kOpenFeatureURL + " is set");
  }

  if (const std::string ttl = Get(kOpenFeatureTTL); !ttl.empty()) {
    auto secs = parseInt64(ttl);
    if (!secs) {
      return Fail(Error::Wrap(
          std::string("parsing ") + kOpenFeatureTTL + ", value must be an integer number of seconds", secs.error()));
    }
    if (*secs < 0) {
      return Fail(std::string("parsing ") + kOpenFeatureTTL + ", value must be a non-negative integer number of seconds");
    }
    // Checked before the conversion below: 9223372036 seconds is the largest value accepted.
    if (*secs > kMaxDurationSeconds) {
      return Fail(std::string("parsing ") + kOpenFeatureTTL + ", value " + ttl +
                  " is too large: the number of seconds does not fit in a duration");
    }
    cfg.CacheTTL = std::chrono::seconds(*secs);
  }

  if (const std::string attrs = Get(kOpenFeatureContext); !attrs.empty()) {
    const std::string context = std::string("parsing ") + kOpenFeatureContext +
                                ", value must be a JSON object of string attributes";
    auto doc = base::ParseJSON(attrs);
    if (!doc) return Fail(Error::Wrap(context, doc.error()));
    if (!doc->is_object()) {
      return Fail(Error::Wrap(context, Error::New("value is a JSON " + std::string(doc->type_name()) +
                                                  ", not an object")));
    }
    for (const auto& [key, member] : doc->items()) {
      // One member that isn't a string fails the whole configuration; none are skipped.
      if (!member.is_string()) {
        return Fail(Error::Wrap(context, Error::New("member " + base::Quote(key) + " is a " +
                                                    std::string(member.type_name()) + ", not a string")));
      }
      cfg.ContextAttrs[key] = member.get<std::string>();
    }
  }
  return cfg;
}

// An absent config and a present but empty one are unequal here, although Diff lists no keys for
// that pair.
bool KorvaneCfg::Equal(const KorvaneCfg& other) const {
  if (!config_ && !other.config_) return true;
  if (!config_ || !other.config_) return false;
  return *config_ == *other.config_;
}

std::vector<std::string> KorvaneCfg::Diff(const KorvaneCfg& other) const {
  std::vector<std::string> keys;
  if (!config_ && !other.config_) return keys;
  if (!config_ || !other.config_) {
    // With one side absent, every key of the other counts as a difference.
    for (const auto& [k, v] : (config_ ? *config_ : *other.config_)) keys.push_back(k);
    return keys;
  }
  for (const auto& [k, v] : *config_) {
    auto it = other.config_->find(k);
    if (it == other.config_->end() || it->second != v) keys.push_back(k);
  }
  // The first pass found keys changed or missing in other; this one adds those that only other
  // has, so no key appears twice. {a:1, b:2} against {b:3, c:4} gives a, b, c.
  for (const auto& [k, v] : *other.config_) {
    if (!config_->contains(k)) keys.push_back(k);
  }
  return keys;
}

KorvaneCfg KorvaneConfigFromContext(const Context& ctx) {
  const KorvaneCfg* cfg = ctx.Value<KorvaneCfg>();
  // A context without a config yields an empty one, so callers need no null check.
  return cfg ? *cfg : KorvaneCfg();
}

Context WithKorvaneConfig(const Context& ctx, KorvaneCfg cfg) { return ctx.With(std::move(cfg)); }

}  // namespace kv::sdk::config
