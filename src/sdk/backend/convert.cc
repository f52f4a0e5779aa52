#include "sdk/backend/convert.h"

#include <stdexcept>
#include <type_traits>

#include "base/time_math.h"

namespace kv::sdk::backend {

namespace {

// Protobuf maps iterate in no fixed order; the std::map gives the records a sorted, repeatable
// one.
std::map<std::string, std::string> toMap(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

// Adds to what `out` holds and overwrites equal keys. The callers here pass the map of a fresh
// message.
void fromMap(const std::map<std::string, std::string>& in, google::protobuf::Map<std::string, std::string>* out) {
  for (const auto& [k, v] : in) (*out)[k] = v;
}

std::map<std::string, std::vector<std::string>> toLists(
    const google::protobuf::Map<std::string, pluginv2::StringList>& m) {
  std::map<std::string, std::vector<std::string>> out;
  // Indexing creates the entry before the values are assigned, so a name with an empty list is
  // kept.
  for (const auto& [k, v] : m) out[k].assign(v.values().begin(), v.values().end());
  return out;
}

void fromLists(const std::map<std::string, std::vector<std::string>>& in,
               google::protobuf::Map<std::string, pluginv2::StringList>* out) {
  for (const auto& [k, values] : in) {
    // Taken before the inner loop, so that a name without values still gets an empty list in the
    // message. The values are appended in their order.
    auto& list = (*out)[k];
    for (const auto& v : values) list.add_values(v);
  }
}

// The stream messages are unrelated protobuf types whose getters have the same names, so a
// template can read them all.
template <typename Msg>
StreamRequest streamRequestFrom(const Msg& msg) {
  StreamRequest req;
  req.PluginContext = ConvertFromProtobuf(msg.plugincontext());
  req.Path = msg.path();
  req.Data = msg.data();
  req.Headers = toMap(msg.headers());
  return req;
}

// The fields of a message that stays the caller's (Msg is const) are
// copied; those of a message handed over are moved out of it.
template <typename Msg, typename M = std::remove_const_t<Msg>>
std::string text(Msg& msg, const std::string& (M::*get)() const, std::string* (M::*mut)()) {
  if constexpr (std::is_const_v<Msg>) {
    return (msg.*get)();
  } else {
    return std::move(*(msg.*mut)());
  }
}

using ProtoMap = google::protobuf::Map<std::string, std::string>;

template <typename Msg, typename M = std::remove_const_t<Msg>>
std::map<std::string, std::string> textMap(Msg& msg, const ProtoMap& (M::*get)() const, ProtoMap* (M::*mut)()) {
  if constexpr (std::is_const_v<Msg>) {
    return toMap((msg.*get)());
  } else {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : *(msg.*mut)()) out.emplace_hint(out.end(), k, std::move(v));
    return out;
  }
}

template <typename Msg>
User userFrom(Msg& msg) {
  using M = pluginv2::User;
  return User{.Login = text(msg, &M::login, &M::mutable_login),
              .Name = text(msg, &M::name, &M::mutable_name),
              .Email = text(msg, &M::email, &M::mutable_email),
              .Role = text(msg, &M::role, &M::mutable_role)};
}

template <typename Msg>
DataSourceInstanceSettings settingsFrom(Msg& msg, std::string_view plugin_id) {
  using M = pluginv2::DataSourceInstanceSettings;
  DataSourceInstanceSettings s;
  s.ID = msg.id();
  s.UID = text(msg, &M::uid, &M::mutable_uid);
  s.Type = std::string(plugin_id);
  s.Name = text(msg, &M::name, &M::mutable_name);
  s.URL = text(msg, &M::url, &M::mutable_url);
  s.User = text(msg, &M::user, &M::mutable_user);
  s.Database = text(msg, &M::database, &M::mutable_database);
  s.BasicAuthEnabled = msg.basicauthenabled();
  s.BasicAuthUser = text(msg, &M::basicauthuser, &M::mutable_basicauthuser);
  s.JSONData = text(msg, &M::jsondata, &M::mutable_jsondata);
  s.DecryptedSecureJSONData = textMap(msg, &M::decryptedsecurejsondata, &M::mutable_decryptedsecurejsondata);
  s.Updated = TimeFromEpochMillis(msg.lastupdatedms());
  s.APIVersion = text(msg, &M::apiversion, &M::mutable_apiversion);
  return s;
}

template <typename Msg>
PluginContext contextFrom(Msg& msg) {
  using M = pluginv2::PluginContext;
  PluginContext pc;
  pc.OrgID = msg.orgid();
  pc.PluginVersion = text(msg, &M::pluginversion, &M::mutable_pluginversion);
  pc.APIVersion = text(msg, &M::apiversion, &M::mutable_apiversion);
  pc.Namespace = text(msg, &M::namespace_, &M::mutable_namespace_);
  if (msg.has_user()) {
    if constexpr (std::is_const_v<Msg>) {
      pc.User = userFrom(msg.user());
    } else {
      pc.User = userFrom(*msg.mutable_user());
    }
  }
  if (msg.has_appinstancesettings()) pc.AppInstanceSettings = ConvertFromProtobuf(msg.appinstancesettings());
  if (msg.has_datasourceinstancesettings()) {
    if constexpr (std::is_const_v<Msg>) {
      pc.DataSourceInstanceSettings = settingsFrom(msg.datasourceinstancesettings(), msg.pluginid());
    } else {
      pc.DataSourceInstanceSettings = settingsFrom(*msg.mutable_datasourceinstancesettings(), msg.pluginid());
    }
  }
  // Last: the settings' type is the plugin ID too.
  pc.PluginID = text(msg, &M::pluginid, &M::mutable_pluginid);
  pc.KorvaneConfig = config::KorvaneCfg(textMap(msg, &M::korvaneconfig, &M::mutable_korvaneconfig));
  pc.UserAgent = ConvertUserAgentFromProtobuf(msg.useragent());
  return pc;
}

template <typename Msg>
DataQuery queryFrom(Msg& msg) {
  using M = pluginv2::DataQuery;
  DataQuery q;
  q.RefID = text(msg, &M::refid, &M::mutable_refid);
  q.QueryType = text(msg, &M::querytype, &M::mutable_querytype);
  q.MaxDataPoints = msg.maxdatapoints();
  // Saturated: the host's milliseconds may lie beyond a nanosecond count.
  q.Interval = base::DurationSaturating<std::chrono::nanoseconds>(std::chrono::milliseconds(msg.intervalms()));
  q.TimeRange = ConvertFromProtobuf(msg.timerange());
  q.JSON = text(msg, &M::json, &M::mutable_json);
  return q;
}

template <typename Msg>
QueryDataRequest requestFrom(Msg& msg) {
  using M = pluginv2::QueryDataRequest;
  QueryDataRequest req;
  if constexpr (std::is_const_v<Msg>) {
    req.PluginContext = contextFrom(msg.plugincontext());
  } else {
    // (Asked first: mutable_plugincontext would add one that was not sent.)
    req.PluginContext = msg.has_plugincontext() ? contextFrom(*msg.mutable_plugincontext())
                                                : contextFrom(pluginv2::PluginContext::default_instance());
  }
  req.Headers = textMap(msg, &M::headers, &M::mutable_headers);
  req.Queries.reserve(static_cast<size_t>(msg.queries_size()));
  if constexpr (std::is_const_v<Msg>) {
    for (const auto& q : msg.queries()) req.Queries.push_back(queryFrom(q));
  } else {
    for (auto& q : *msg.mutable_queries()) req.Queries.push_back(queryFrom(q));
  }
  // Kept as sent: a format this side does not know fails the answer with
  // "unsupported data frame format" instead of being answered as Arrow.
  req.Format = static_cast<DataFrameFormat>(static_cast<int>(msg.format()));
  return req;
}

}  // namespace

// Clamped: the host's milliseconds may lie beyond the nanosecond clock's range.
Time TimeFromEpochMillis(int64_t ms) { return base::AddSaturating(Time(), std::chrono::milliseconds(ms)); }

// The cast cuts toward zero: 1,999,999 ns gives 1 ms. A time that TimeFromEpochMillis had to clamp
// comes back as the limit, not as the number first sent.
int64_t EpochMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// --- from protocol messages ---------------------------------------------------

User ConvertFromProtobuf(const pluginv2::User& msg) { return userFrom(msg); }

AppInstanceSettings ConvertFromProtobuf(const pluginv2::AppInstanceSettings& msg) {
  AppInstanceSettings s;
  s.JSONData = msg.jsondata();
  s.DecryptedSecureJSONData = toMap(msg.decryptedsecurejsondata());
  // An unset field reads as 0 and so becomes the Unix epoch.
  s.Updated = TimeFromEpochMillis(msg.lastupdatedms());
  s.APIVersion = msg.apiversion();
  return s;
}

DataSourceInstanceSettings ConvertFromProtobuf(const pluginv2::DataSourceInstanceSettings& msg,
                                               std::string_view plugin_id) {
  return settingsFrom(msg, plugin_id);
}

std::optional<useragent::UserAgent> ConvertUserAgentFromProtobuf(const std::string& text) {
  // Empty text and text that does not parse both give nullopt, so a malformed user agent does not
  // fail the call it came with.
  if (text.empty()) return std::nullopt;
  auto ua = useragent::Parse(text);
  if (!ua) return std::nullopt;
  return *ua;
}

PluginContext ConvertFromProtobuf(const pluginv2::PluginContext& msg) { return contextFrom(msg); }

TimeRange ConvertFromProtobuf(const pluginv2::TimeRange& msg) {
  // Each end is converted and clamped by itself, and a reversed range passes through as sent.
  return TimeRange{.From = TimeFromEpochMillis(msg.fromepochms()), .To = TimeFromEpochMillis(msg.toepochms())};
}

DataQuery ConvertFromProtobuf(const pluginv2::DataQuery& msg) { return queryFrom(msg); }

QueryDataRequest ConvertFromProtobuf(const pluginv2::QueryDataRequest& msg) { return requestFrom(msg); }

QueryDataRequest ConvertFromProtobuf(pluginv2::QueryDataRequest&& msg) { return requestFrom(msg); }

CallResourceRequest ConvertFromProtobuf(const pluginv2::CallResourceRequest& msg) {
  CallResourceRequest req;
  req.PluginContext = ConvertFromProtobuf(msg.plugincontext());
  req.Path = msg.path();
  req.Method = msg.method();
  req.URL = msg.url();
  // Resource calls carry a list of values for each header name, unlike query and health requests,
  // which have a single one.
  req.Headers = toLists(msg.headers());
  req.Body = msg.body();
  return req;
}

CallResourceResponse ConvertFromProtobuf(const pluginv2::CallResourceResponse& msg) {
  return CallResourceResponse{.Status = msg.code(), .Headers = toLists(msg.headers()), .Body = msg.body()};
}

CheckHealthRequest ConvertFromProtobuf(const pluginv2::CheckHealthRequest& msg) {
  return CheckHealthRequest{.PluginContext = ConvertFromProtobuf(msg.plugincontext()),
                            .Headers = toMap(msg.headers())};
}

CheckHealthResult ConvertFromProtobuf(const pluginv2::CheckHealthResponse& msg) {
  CheckHealthResult r;
  switch (msg.status()) {
    case pluginv2::CheckHealthResponse::OK: r.Status = HealthStatus::kOk; break;
    case pluginv2::CheckHealthResponse::ERROR: r.Status = HealthStatus::kError; break;
    // Also takes status numbers that this side does not know, which an open protobuf enum can
    // hold. They are read as unknown, whereas the opposite conversion throws on such a value.
    default: r.Status = HealthStatus::kUnknown; break;
  }
  r.Message = msg.message();
  r.JSONDetails = msg.jsondetails();
  return r;
}

CollectMetricsRequest ConvertFromProtobuf(const pluginv2::CollectMetricsRequest& msg) {
  return CollectMetricsRequest{.PluginContext = ConvertFromProtobuf(msg.plugincontext())};
}

// The three stream requests end up in the same record, which no longer tells the operation; the
// caller has to know it from the overload it used.
StreamRequest ConvertFromProtobuf(const pluginv2::SubscribeStreamRequest& msg) { return streamRequestFrom(msg); }
StreamRequest ConvertFromProtobuf(const pluginv2::PublishStreamRequest& msg) { return streamRequestFrom(msg); }
StreamRequest ConvertFromProtobuf(const pluginv2::RunStreamRequest& msg) { return streamRequestFrom(msg); }

// --- to protocol messages -------------------------------------------------------

pluginv2::User ConvertToProtobuf(const User& rec) {
  pluginv2::User msg;
  msg.set_login(rec.Login);
  msg.set_name(rec.Name);
  msg.set_email(rec.Email);
  msg.set_role(rec.Role);
  return msg;
}

pluginv2::AppInstanceSettings ConvertToProtobuf(const AppInstanceSettings& rec) {
  pluginv2::AppInstanceSettings msg;
  msg.set_jsondata(rec.JSONData);
  fromMap(rec.DecryptedSecureJSONData, msg.mutable_decryptedsecurejsondata());
  // Anything below a millisecond is lost here, so a record that is sent and read back can differ
  // slightly in its time.
  msg.set_lastupdatedms(EpochMillis(rec.Updated));
  msg.set_apiversion(rec.APIVersion);
  return msg;
}

// The record's Type is not written. Reading the message back sets it from the plugin ID, so it
// returns unchanged only if the two were equal.
pluginv2::DataSourceInstanceSettings ConvertToProtobuf(const DataSourceInstanceSettings& rec) {
  pluginv2::DataSourceInstanceSettings msg;
  msg.set_id(rec.ID);
  msg.set_uid(rec.UID);
  msg.set_name(rec.Name);
  msg.set_url(rec.URL);
  msg.set_user(rec.User);
  msg.set_database(rec.Database);
  msg.set_basicauthenabled(rec.BasicAuthEnabled);
  msg.set_basicauthuser(rec.BasicAuthUser);
  msg.set_jsondata(rec.JSONData);
  fromMap(rec.DecryptedSecureJSONData, msg.mutable_decryptedsecurejsondata());
  msg.set_lastupdatedms(EpochMillis(rec.Updated));
  msg.set_apiversion(rec.APIVersion);
  return msg;
}

pluginv2::PluginContext ConvertToProtobuf(const PluginContext& rec) {
  pluginv2::PluginContext msg;
  msg.set_orgid(rec.OrgID);
  msg.set_pluginid(rec.PluginID);
  msg.set_pluginversion(rec.PluginVersion);
  msg.set_apiversion(rec.APIVersion);
  msg.set_namespace_(rec.Namespace);
  // Calling mutable_user() creates the submessage and makes has_user() true, even if nothing is
  // filled in. The optional parts are therefore touched only when set, so that absent ones stay
  // absent for the reader.
  if (rec.User) *msg.mutable_user() = ConvertToProtobuf(*rec.User);
  if (rec.AppInstanceSettings) *msg.mutable_appinstancesettings() = ConvertToProtobuf(*rec.AppInstanceSettings);
  if (rec.DataSourceInstanceSettings) {
    *msg.mutable_datasourceinstancesettings() = ConvertToProtobuf(*rec.DataSourceInstanceSettings);
  }
  // Without a config the message map stays empty.
  if (rec.KorvaneConfig.present()) fromMap(rec.KorvaneConfig.Config(), msg.mutable_korvaneconfig());
  // Sent as text, which ConvertUserAgentFromProtobuf parses again. When there is none the field
  // stays empty, and that reads back as nullopt.
  if (rec.UserAgent) msg.set_useragent(rec.UserAgent->String());
  return msg;
}

pluginv2::TimeRange ConvertToProtobuf(const TimeRange& rec) {
  pluginv2::TimeRange msg;
  msg.set_fromepochms(EpochMillis(rec.From));
  msg.set_toepochms(EpochMillis(rec.To));
  return msg;
}

pluginv2::DataQuery ConvertToProtobuf(const DataQuery& rec) {
  pluginv2::DataQuery msg;
  msg.set_refid(rec.RefID);
  msg.set_querytype(rec.QueryType);
  msg.set_maxdatapoints(rec.MaxDataPoints);
  // Whole milliseconds only: an interval of 1,500 microseconds is sent as 1, and one of 500
  // microseconds as 0.
  msg.set_intervalms(std::chrono::duration_cast<std::chrono::milliseconds>(rec.Interval).count());
  *msg.mutable_timerange() = ConvertToProtobuf(rec.TimeRange);
  msg.set_json(rec.JSON);
  return msg;
}

pluginv2::QueryDataRequest ConvertToProtobuf(const QueryDataRequest& rec) {
  pluginv2::QueryDataRequest msg;
  *msg.mutable_plugincontext() = ConvertToProtobuf(rec.PluginContext);
  fromMap(rec.Headers, msg.mutable_headers());
  // add_queries appends an empty message and returns it to be filled, so the order of the records
  // is kept.
  for (const auto& q : rec.Queries) *msg.add_queries() = ConvertToProtobuf(q);
  // Passed on by number, as in the other direction, so a format unknown to this side survives the
  // round trip unchanged.
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(static_cast<int>(rec.Format)));
  return msg;
}

pluginv2::CallResourceRequest ConvertToProtobuf(const CallResourceRequest& rec) {
  pluginv2::CallResourceRequest msg;
  *msg.mutable_plugincontext() = ConvertToProtobuf(rec.PluginContext);
  msg.set_path(rec.Path);
  msg.set_method(rec.Method);
  msg.set_url(rec.URL);
  // Uses the list form, so repeated headers stay separate values and are not joined into one
  // string.
  fromLists(rec.Headers, msg.mutable_headers());
  msg.set_body(rec.Body);
  return msg;
}

pluginv2::CallResourceResponse ConvertToProtobuf(const CallResourceResponse& rec) {
  pluginv2::CallResourceResponse msg;
  // The status number is copied without a range check.
  msg.set_code(rec.Status);
  fromLists(rec.Headers, msg.mutable_headers());
  msg.set_body(rec.Body);
  return msg;
}

pluginv2::CheckHealthRequest ConvertToProtobuf(const CheckHealthRequest& rec) {
  pluginv2::CheckHealthRequest msg;
  *msg.mutable_plugincontext() = ConvertToProtobuf(rec.PluginContext);
  fromMap(rec.Headers, msg.mutable_headers());
  return msg;
}

pluginv2::CheckHealthResponse ConvertToProtobuf(const CheckHealthResult& rec) {
  pluginv2::CheckHealthResponse msg;
  switch (rec.Status) {
    case HealthStatus::kUnknown: msg.set_status(pluginv2::CheckHealthResponse::UNKNOWN); break;
    case HealthStatus::kOk: msg.set_status(pluginv2::CheckHealthResponse::OK); break;
    case HealthStatus::kError: msg.set_status(pluginv2::CheckHealthResponse::ERROR); break;
    // Reached when the record holds a number outside the named statuses, for instance after a
    // cast. It throws instead of choosing a status, so callers must expect an exception from this
    // overload.
    default: throw std::logic_error("unsupported protobuf health status type in sdk");
  }
  msg.set_message(rec.Message);
  msg.set_jsondetails(rec.JSONDetails);
  return msg;
}

pluginv2::SubscribeStreamResponse ConvertToProtobuf(const SubscribeStreamResponse& rec) {
  pluginv2::SubscribeStreamResponse msg;
  // Cast by number, with no mapping as for the health status: the values of the record's enum and
  // of the protocol's enum must stay equal, or a changed one would silently send another status.
  msg.set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(rec.Status));
  msg.set_data(rec.InitialData);
  return msg;
}

pluginv2::PublishStreamResponse ConvertToProtobuf(const PublishStreamResponse& rec) {
  pluginv2::PublishStreamResponse msg;
  // The same rule of equal numbers holds for the publish status.
  msg.set_status(static_cast<pluginv2::PublishStreamResponse::Status>(rec.Status));
  msg.set_data(rec.Data);
  return msg;
}

}  // namespace kv::sdk::backend
