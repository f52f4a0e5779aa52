#include "sdk/backend/query_data_request_reader.h"

#include <google/protobuf/stubs/common.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "base/byte_words.h"
#include "base/time_math.h"
#include "sdk/backend/convert.h"

namespace kv::sdk::backend {
namespace {

// Wire types; groups (3, 4) and the undefined 6 and 7 are refused.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLen = 2;
constexpr uint32_t kFixed32 = 5;

// Texts are checked as the message parser checks them; the usual ASCII
// text is seen to be one eight bytes at a time.
bool validText(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (base::words::AnyHighByte(base::words::Load(s.data() + i))) break;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      return google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
    }
  }
  return true;
}

// One message's bytes, read field by field. Every read fails on bytes that
// run out or do not follow the wire format.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool more() const { return p_ != end_; }

  // The next field's number and wire type.
  bool next(uint32_t& field, uint32_t& type) {
    uint64_t tag = 0;
    if (!varint(tag) || tag > UINT32_MAX) return false;
    field = static_cast<uint32_t>(tag >> 3);
    type = static_cast<uint32_t>(tag & 7);
    return field != 0;
  }

  // Up to ten bytes; a tenth byte with more than the 64th bit is refused.
  bool varint(uint64_t& out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return false;
  }

  bool bytes(std::string_view& out) {
    uint64_t len = 0;
    if (!varint(len) || len > static_cast<uint64_t>(end_ - p_) || len > INT32_MAX) return false;
    out = std::string_view(p_, static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  // A field of the four plain wire types that this reader does not know.
  bool skip(uint32_t type) {
    std::string_view ignored;
    uint64_t v = 0;
    switch (type) {
      case kVarint: return varint(v);
      case kLen: return bytes(ignored);
      case kFixed64: return advance(8);
      case kFixed32: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The fields a message reader sets: each takes the field's wire bytes as
// its declared type, and fails on any other wire type. A later value of a
// field replaces the earlier one, as in the message.
struct FieldReader {
  Fields& in;
  uint32_t type;

  bool i64(int64_t& out) {
    uint64_t v = 0;
    if (type != kVarint || !in.varint(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  bool i32(int& out) {
    uint64_t v = 0;
    if (type != kVarint || !in.varint(v)) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  bool flag(bool& out) {
    uint64_t v = 0;
    if (type != kVarint || !in.varint(v)) return false;
    out = v != 0;
    return true;
  }
  bool raw(std::string_view& out) { return type == kLen && in.bytes(out); }
  bool data(std::string& out) {  // `bytes`: any octets
    std::string_view v;
    if (!raw(v)) return false;
    out.assign(v.data(), v.size());
    return true;
  }
  bool text(std::string& out) {  // `string`: valid UTF-8 only
    std::string_view v;
    if (!raw(v) || !validText(v)) return false;
    out.assign(v.data(), v.size());
    return true;
  }
  // A sub-message that appears once; a second one would be merged into the
  // first, which is left to the message parser.
  bool once(bool& seen, std::string_view& out) {
    if (seen) return false;
    seen = true;
    return raw(out);
  }
  // One entry of a map<string, string>: the later entry of a key wins.
  bool entry(std::map<std::string, std::string>& out) {
    std::string_view bytes;
    return raw(bytes) && readEntry(bytes, out);
  }
  static bool readEntry(std::string_view bytes, std::map<std::string, std::string>& out) {
    Fields f(bytes);
    std::string_view key, value;
    bool has_key = false, has_value = false;
    while (f.more()) {
      uint32_t field = 0, t = 0;
      if (!f.next(field, t) || t != kLen) return false;
      if (field == 1 && !has_key) {
        has_key = true;
        if (!f.bytes(key) || !validText(key)) return false;
      } else if (field == 2 && !has_value) {
        has_value = true;
        if (!f.bytes(value) || !validText(value)) return false;
      } else {
        return false;
      }
    }
    out.insert_or_assign(std::string(key), std::string(value));
    return true;
  }
};

// Reads each field of `bytes` with `field_fn(number, reader)`, which returns
// false for a field it refuses and null for one it does not know.
template <typename Fn>
bool eachField(std::string_view bytes, Fn&& field_fn) {
  Fields in(bytes);
  while (in.more()) {
    uint32_t field = 0, type = 0;
    if (!in.next(field, type)) return false;
    FieldReader r{in, type};
    const std::optional<bool> known = field_fn(field, r);
    if (!known) {
      if (!in.skip(type)) return false;
    } else if (!*known) {
      return false;
    }
  }
  return true;
}

bool readUser(std::string_view bytes, User& u) {
  return eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 1: return r.text(u.Login);
      case 2: return r.text(u.Name);
      case 3: return r.text(u.Email);
      case 4: return r.text(u.Role);
      default: return std::nullopt;
    }
  });
}

bool readAppSettings(std::string_view bytes, AppInstanceSettings& s) {
  int64_t updated = 0;
  const bool ok = eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 3: return r.data(s.JSONData);
      case 4: return r.entry(s.DecryptedSecureJSONData);
      case 5: return r.i64(updated);
      case 6: return r.text(s.APIVersion);
      default: return std::nullopt;
    }
  });
  s.Updated = TimeFromEpochMillis(updated);
  return ok;
}

bool readSettings(std::string_view bytes, DataSourceInstanceSettings& s) {
  int64_t updated = 0;
  const bool ok = eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 1: return r.i64(s.ID);
      case 2: return r.text(s.Name);
      case 3: return r.text(s.URL);
      case 4: return r.text(s.User);
      case 5: return r.text(s.Database);
      case 6: return r.flag(s.BasicAuthEnabled);
      case 7: return r.text(s.BasicAuthUser);
      case 8: return r.data(s.JSONData);
      case 9: return r.entry(s.DecryptedSecureJSONData);
      case 10: return r.i64(updated);
      case 11: return r.text(s.UID);
      case 12: return r.text(s.APIVersion);
      default: return std::nullopt;
    }
  });
  s.Updated = TimeFromEpochMillis(updated);
  return ok;
}

// Every call of a dashboard brings the same settings and host config, byte
// for byte, and their records are pure functions of those bytes (and of the
// plugin id, the settings' Type). So the records last read on a thread are
// kept with the bytes they came from and shared again while the bytes stay
// equal: no map nodes, no texts. They are never changed in place: a holder
// that changes its settings copies them first (SharedRecord::Mutable).
struct LastRecords {
  bool has_settings = false;
  std::string plugin_id;
  std::string settings_bytes;
  SharedRecord<DataSourceInstanceSettings> settings;
  bool has_config = false;
  std::string config_bytes;  // the entries, each after its length
  config::KorvaneCfg config;
};

LastRecords& lastRecords() {
  thread_local LastRecords last;
  return last;
}

void appendEntryKey(std::string& key, std::string_view entry) {
  const auto n = static_cast<uint32_t>(entry.size());  // under 2^31: Fields::bytes
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(entry);
}

// Whether a context's config entries, seen one by one, are those of `key`.
class EntriesMatch {
 public:
  explicit EntriesMatch(std::string_view key) : key_(key) {}
  void see(std::string_view entry) {
    if (!same_) return;
    uint32_t n = 0;
    if (key_.size() - at_ < sizeof n + entry.size()) {
      same_ = false;
      return;
    }
    std::memcpy(&n, key_.data() + at_, sizeof n);
    same_ = n == entry.size() && key_.substr(at_ + sizeof n, n) == entry;
    at_ += sizeof n + n;
  }
  bool all() const { return same_ && at_ == key_.size(); }

 private:
  std::string_view key_;
  size_t at_ = 0;
  bool same_ = true;
};

// The host config of a context whose other fields are already read.
bool readConfig(std::string_view bytes, std::string& key, std::map<std::string, std::string>& config) {
  return eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    if (field != 6) return std::nullopt;
    std::string_view entry;
    if (!r.raw(entry)) return false;
    appendEntryKey(key, entry);
    return FieldReader::readEntry(entry, config);
  });
}

bool readContext(std::string_view bytes, PluginContext& pc) {
  bool has_user = false, has_app = false, has_settings = false;
  std::string_view user, app, settings;
  LastRecords& last = lastRecords();
  EntriesMatch same_config(last.config_bytes);
  std::string user_agent;
  const bool ok = eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 1: return r.i64(pc.OrgID);
      case 2: return r.text(pc.PluginID);
      case 3: return r.once(has_user, user);
      case 4: return r.once(has_app, app);
      case 5: return r.once(has_settings, settings);
      case 6: {
        // Read below, unless they are the last ones read.
        std::string_view entry;
        if (!r.raw(entry)) return false;
        same_config.see(entry);
        return true;
      }
      case 7: return r.text(pc.PluginVersion);
      case 8: return r.text(user_agent);
      case 9: return r.text(pc.APIVersion);
      case 10: return r.text(pc.Namespace);
      default: return std::nullopt;
    }
  });
  if (!ok) return false;
  if (has_user && !readUser(user, pc.User.emplace())) return false;
  if (has_app && !readAppSettings(app, pc.AppInstanceSettings.emplace())) return false;
  if (has_settings) {
    if (last.has_settings && last.settings_bytes == settings && last.plugin_id == pc.PluginID) {
      pc.DataSourceInstanceSettings = last.settings;
    } else {
      DataSourceInstanceSettings& s = pc.DataSourceInstanceSettings.Mutable();  // read in place
      last.has_settings = false;
      if (!readSettings(settings, s)) return false;
      s.Type = pc.PluginID;
      last.settings_bytes.assign(settings);
      last.plugin_id = pc.PluginID;
      last.settings = pc.DataSourceInstanceSettings;
      last.has_settings = true;
    }
  }
  if (last.has_config && same_config.all()) {
    pc.KorvaneConfig = last.config;
  } else {
    last.has_config = false;
    std::string key;
    std::map<std::string, std::string> config;
    if (!readConfig(bytes, key, config)) return false;
    pc.KorvaneConfig = config::KorvaneCfg(std::move(config));
    last.config_bytes = std::move(key);
    last.config = pc.KorvaneConfig;
    last.has_config = true;
  }
  pc.UserAgent = ConvertUserAgentFromProtobuf(user_agent);
  return true;
}

bool readTimeRange(std::string_view bytes, TimeRange& tr) {
  int64_t from = 0, to = 0;
  const bool ok = eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 1: return r.i64(from);
      case 2: return r.i64(to);
      default: return std::nullopt;
    }
  });
  tr = TimeRange{.From = TimeFromEpochMillis(from), .To = TimeFromEpochMillis(to)};
  return ok;
}

bool readQuery(std::string_view bytes, DataQuery& q) {
  int64_t interval_ms = 0;
  bool has_range = false;
  std::string_view range;
  const bool ok = eachField(bytes, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 1: return r.text(q.RefID);
      case 2: return r.i64(q.MaxDataPoints);
      case 3: return r.i64(interval_ms);
      case 4: return r.once(has_range, range);
      case 5: return r.data(q.JSON);
      case 6: return r.text(q.QueryType);
      default: return std::nullopt;
    }
  });
  if (!ok) return false;
  // Saturated: the host's milliseconds may lie beyond a nanosecond count.
  q.Interval = base::DurationSaturating<std::chrono::nanoseconds>(std::chrono::milliseconds(interval_ms));
  return readTimeRange(range, q.TimeRange);
}

}  // namespace

std::optional<QueryDataRequest> ReadQueryDataRequest(std::string_view wire) {
  QueryDataRequest req;
  bool has_context = false;
  std::string_view context;
  int format = 0;
  const bool ok = eachField(wire, [&](uint32_t field, FieldReader& r) -> std::optional<bool> {
    switch (field) {
      case 1: return r.once(has_context, context);
      case 2: return r.entry(req.Headers);
      case 3: {
        std::string_view q;
        return r.raw(q) && readQuery(q, req.Queries.emplace_back());
      }
      case 4: return r.i32(format);
      default: return std::nullopt;
    }
  });
  // Without a context the record has the empty one the message's default gives.
  if (!ok || !readContext(context, req.PluginContext)) return std::nullopt;
  req.Format = static_cast<DataFrameFormat>(format);
  return req;
}

}  // namespace kv::sdk::backend
