/*
 * Turns JSON files and command arguments into plugin requests and renders the answers as text. For
 * a data query, ReadQueryFile builds the request on top of the session's plugin context, the
 * session sends it, and DescribeQueryDataResponse formats the result. The two resource commands
 * differ only in where the body comes from and share callResource. Datasource settings are parsed
 * by one helper, whether they come from a query file or a file of their own. Failures travel back
 * as error values, and those about a file's content carry its path.
 */
#include "hostsim/query_commands.h"

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "base/json_reader.h"
#include "hostsim/frame_table.h"

namespace hostsim {
namespace {

using nlohmann::json;

kv::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kv::Fail("cannot read " + path);
  std::ostringstream s;
  // For an empty file this insertion sets the stream's fail bit, yet str() still returns an empty
  // string, so an empty file is not an error here.
  s << in.rdbuf();
  return s.str();
}

// An integer is taken as milliseconds unchanged, and text must be RFC 3339: "1970-01-01T00:00:01Z"
// gives 1000. A fractional number such as 1.5 is refused, and parts of a millisecond in the text
// are dropped.
kv::Result<int64_t> epochMillis(const json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    kv::base::SysTime t;
    if (kv::base::ParseRFC3339(v.get<std::string>(), &t)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }
  }
  return kv::Fail(what + ": want RFC 3339 text or epoch milliseconds, got " + v.dump());
}

// Both ends are required. When "to" is bad, "from" has already been stored in out, so callers must
// discard the range on failure.
kv::Status readRange(const json& range, const std::string& what, pluginv2::TimeRange* out) {
  if (!range.is_object()) return kv::Fail(what + " must be an object with \"from\" and \"to\"");
  for (const char* key : {"from", "to"}) {
    auto it = range.find(key);
    if (it == range.end()) return kv::Fail(what + " has no \"" + key + "\"");
    auto ms = epochMillis(*it, what + "." + key);
    if (!ms) return kv::Fail(ms.error());
    if (std::string(key) == "from") out->set_fromepochms(*ms);
    else out->set_toepochms(*ms);
  }
  return {};
}

// Only a missing key takes the default. A key that is present with another type, null included, is
// an error, and out is then left alone.
kv::Status textMember(const json& obj, const char* key, std::string default_value, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    *out = std::move(default_value);
    return {};
  }
  if (!it->is_string()) return kv::Fail(std::string("\"") + key + "\" must be text");
  *out = it->get<std::string>();
  return {};
}

// Follows the same rule as textMember for integers: 5 is accepted, while 5.0, "5" and null are
// refused.
template <typename T>
kv::Status integerMember(const json& obj, const char* key, T default_value, T* out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    *out = default_value;
    return {};
  }
  if (!it->is_number_integer()) return kv::Fail(std::string("\"") + key + "\" must be an integer");
  *out = it->template get<T>();
  return {};
}

// Writes jsonData and the secure settings only when the file has them, so callers clear out first
// to keep older values from showing through. Missing id, uid and name get fixed defaults.
kv::Status readDatasource(const json& ds, pluginv2::DataSourceInstanceSettings* out) {
  if (!ds.is_object()) return kv::Fail("\"datasource\" must be an object");
  int64_t id = 0, updated = 0;
  if (auto st = integerMember<int64_t>(ds, "id", 1, &id); !st) return st;
  if (auto st = integerMember<int64_t>(ds, "lastUpdatedMS", 0, &updated); !st) return st;
  out->set_id(id);
  out->set_lastupdatedms(updated);
  std::string uid, name;
  if (auto st = textMember(ds, "uid", "hostsim", &uid); !st) return st;
  if (auto st = textMember(ds, "name", "hostsim datasource", &name); !st) return st;
  out->set_uid(uid);
  out->set_name(name);
  // The settings travel as JSON text, so the parsed value is turned back into a string whatever
  // its type.
  if (auto it = ds.find("jsonData"); it != ds.end()) out->set_jsondata(it->dump());
  if (auto it = ds.find("decryptedSecureJsonData"); it != ds.end()) {
    if (!it->is_object()) return kv::Fail("\"decryptedSecureJsonData\" must be an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return kv::Fail("\"decryptedSecureJsonData\" values must be text");
      (*out->mutable_decryptedsecurejsondata())[k] = v.get<std::string>();
    }
  }
  return {};
}

}  // namespace

kv::Status ReadDatasourceFile(const std::string& path, const std::map<std::string, std::string>& secret_env,
                              pluginv2::DataSourceInstanceSettings* out) {
  auto text = readFile(path);
  if (!text) return kv::Fail(text.error());
  auto doc = kv::base::ParseJSON(*text);
  if (!doc) return kv::Fail(path + ": " + doc.error().Message());
  out->Clear();
  if (auto st = readDatasource(*doc, out); !st) return kv::Fail(kv::Error::Wrap(path, st.error()));
  // Runs after the file has been read, so a value from the environment replaces one of the same
  // name in the file.
  for (const auto& [name, var] : secret_env) {
    const char* value = std::getenv(var.c_str());
    // An empty variable is treated as unset, so the command stops here and does not send a blank
    // secret.
    if (value == nullptr || *value == '\0') {
      return kv::Fail("--secret " + name + "=" + var + ": the environment variable " + var + " is not set");
    }
    (*out->mutable_decryptedsecurejsondata())[name] = value;
  }
  return {};
}

namespace {

// Keeps letters, digits, '-' and '_' and turns other bytes into '_', so "A/B" becomes "A_B" and a
// slash cannot point into another directory. An empty refId becomes "_".
std::string safeFileName(const std::string& ref_id) {
  std::string out;
  // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast.
  for (char c : ref_id) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  return out.empty() ? "_" : out;
}

kv::Status callResource(CommandContext& c, const std::string& method, const std::string& target,
                        const std::string& body) {
  pluginv2::CallResourceRequest req;
  req.set_method(method);
  // The query string goes into the URL only: "/a/b?x=1" gives the path "a/b" and a URL ending in
  // "/resources/a/b?x=1". Without a '?', q is npos and substr takes the whole target.
  const size_t q = target.find('?');
  std::string path = target.substr(0, q);
  while (path.starts_with('/')) path.erase(0, 1);
  req.set_path(path);
  // Uses the uid of the datasource sent in the context, so that the URL and the settings name the
  // same one.
  const std::string uid = c.session.plugin_context.has_datasourceinstancesettings()
                              ? c.session.plugin_context.datasourceinstancesettings().uid()
                              : "hostsim";
  req.set_url("http://localhost:3000/api/datasources/uid/" + uid + "/resources/" + path +
              (q == std::string::npos ? "" : target.substr(q)));
  for (const auto& [k, v] : c.session.headers) (*req.mutable_headers())[k].add_values(v);
  req.set_body(body);
  auto resp = c.session.CallResource(std::move(req));
  if (!resp) return kv::Fail(resp.error());
  if (resp->empty()) return kv::Fail("CallResource: the plugin sent no response");
  // The status and headers are taken from the first message, while the body is joined from all of
  // them in order. The check above is needed because front() on an empty list is undefined.
  const auto& first = resp->front();
  c.out << "CallResource: status=" << first.code() << " messages=" << resp->size() << "\n";
  // Protobuf maps have no fixed iteration order; copying into a std::map prints the headers sorted
  // by name.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, list] : first.headers()) headers[name].assign(list.values().begin(), list.values().end());
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) c.out << "  header " << name << ": " << v << "\n";
  }
  std::string all;
  for (const auto& m : *resp) all += m.body();
  c.out << "  body: " << all << "\n";
  return {};
}

}  // namespace

kv::Result<pluginv2::QueryDataRequest> ReadQueryFile(const std::string& path, const pluginv2::PluginContext& base) {
  auto text = readFile(path);
  if (!text) return kv::Fail(text.error());
  auto doc = kv::base::ParseJSON(*text);
  if (!doc) return kv::Fail(kv::Error::Wrap(path, doc.error()));
  if (!doc->is_object()) return kv::Fail(path + ": the query file must hold a JSON object");

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = base;
  std::string format;
  if (auto st = textMember(*doc, "format", "JSON", &format); !st) return kv::Fail(kv::Error::Wrap(path, st.error()));
  if (format == "ARROW") req.set_format(pluginv2::ARROW);
  else if (format == "JSON") req.set_format(pluginv2::JSON);
  else return kv::Fail(path + ": \"format\" must be \"ARROW\" or \"JSON\"");

  pluginv2::TimeRange range;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The default range is the 3,600,000 ms up to now. It is set first so that a "timeRange" in the
  // file can overwrite it.
  range.set_fromepochms(now - 3'600'000);
  range.set_toepochms(now);
  if (auto it = doc->find("timeRange"); it != doc->end()) {
    if (auto st = readRange(*it, "timeRange", &range); !st) return kv::Fail(kv::Error::Wrap(path, st.error()));
  }
  if (auto it = doc->find("datasource"); it != doc->end()) {
    auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    // A datasource in the file replaces the session's as a whole: fields it omits take
    // readDatasource's defaults, not the session's values.
    ds->Clear();
    if (auto st = readDatasource(*it, ds); !st) return kv::Fail(kv::Error::Wrap(path, st.error()));
  }

  auto queries = doc->find("queries");
  if (queries == doc->end() || !queries->is_array() || queries->empty()) {
    return kv::Fail(path + ": \"queries\" must be a non-empty list");
  }
  for (size_t i = 0; i < queries->size(); ++i) {
    const json& q = (*queries)[i];
    const std::string what = "queries[" + std::to_string(i) + "]";
    if (!q.is_object()) return kv::Fail(path + ": " + what + " must be an object");
    auto* out = req.add_queries();
    std::string ref_id, query_type;
    // A missing refId is taken from the position: index 0 gives "A", 25 gives "Z", and 26 starts
    // again at "A".
    if (auto st = textMember(q, "refId", std::string(1, static_cast<char>('A' + i % 26)), &ref_id); !st) {
      return kv::Fail(path + ": " + what + ": " + st.error().Message());
    }
    if (auto st = textMember(q, "queryType", "", &query_type); !st) {
      return kv::Fail(path + ": " + what + ": " + st.error().Message());
    }
    out->set_refid(ref_id);
    out->set_querytype(query_type);
    int64_t max_points = 0, interval = 0;
    if (auto st = integerMember<int64_t>(q, "maxDataPoints", 100, &max_points); !st) {
      return kv::Fail(path + ": " + what + ": " + st.error().Message());
    }
    if (auto st = integerMember<int64_t>(q, "intervalMs", 1000, &interval); !st) {
      return kv::Fail(path + ": " + what + ": " + st.error().Message());
    }
    out->set_maxdatapoints(max_points);
    out->set_intervalms(interval);
    *out->mutable_timerange() = range;
    // The query starts with the file-wide range and overrides it only with its own "timeRange",
    // which must again have both ends.
    if (auto it = q.find("timeRange"); it != q.end()) {
      if (auto st = readRange(*it, what + ".timeRange", out->mutable_timerange()); !st) {
        return kv::Fail(kv::Error::Wrap(path, st.error()));
      }
    }
    // The text is written anew from the parsed object, so its keys come out sorted and not in the
    // file's order.
    out->set_json(q.dump());
  }
  return req;
}

kv::Result<std::string> DescribeQueryDataResponse(const pluginv2::QueryDataResponse& resp,
                                                  const std::string& frames_dir) {
  std::string out = "QueryData: " + std::to_string(resp.responses_size()) + " answers\n";
  // Sorts the answers by refId for repeatable output. The pointers refer into resp, which outlives
  // this map.
  std::map<std::string, const pluginv2::DataResponse*> sorted;
  for (const auto& [ref_id, r] : resp.responses()) sorted[ref_id] = &r;
  for (const auto& [ref_id, r] : sorted) {
    out += "[" + ref_id + "] status=" + std::to_string(r->status());
    if (!r->errorsource().empty()) out += " errorSource=" + r->errorsource();
    if (!r->error().empty()) out += " error=" + kv::base::Quote(r->error());
    out += " frames=" + std::to_string(r->frames_size()) + "\n";
    for (int i = 0; i < r->frames_size(); ++i) {
      const std::string& frame = r->frames(i);
      // The format is checked on each answer, not taken from the request. A JSON frame that cannot
      // be rendered fails the whole description, including the text built so far.
      if (r->format() == pluginv2::JSON) {
        auto table = RenderJSONFrame(frame);
        if (!table) return kv::Fail(kv::Error::Wrap("[" + ref_id + "] frame " + std::to_string(i), table.error()));
        out += *table;
        continue;
      }
      out += "frame " + std::to_string(i) + ": Arrow IPC, " + std::to_string(frame.size()) + " bytes";
      if (!frames_dir.empty()) {
        // Frame 0 of refId "A" goes to "A-0.arrow". The directory must already exist, since
        // opening a file does not create it.
        const std::filesystem::path file =
            std::filesystem::path(frames_dir) / (safeFileName(ref_id) + "-" + std::to_string(i) + ".arrow");
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        // The flush matters because the stream buffers data: a full disk may show up only when the
        // buffer is written out.
        if (!(f << frame) || !f.flush()) return kv::Fail("cannot write " + file.string());
        out += ", saved to " + file.string();
      }
      out += "\n";
    }
  }
  return out;
}

// An error the plugin reports for a single query is printed as part of the text and does not fail
// the command. Nothing is printed until the whole text is ready.
kv::Status QueryDataCommand(CommandContext& c) {
  auto req = ReadQueryFile(c.args.at(0), c.session.plugin_context);
  if (!req) return kv::Fail(req.error());
  auto resp = c.session.QueryData(std::move(*req));
  if (!resp) return kv::Fail(resp.error());
  auto text = DescribeQueryDataResponse(*resp, c.session.frames_dir);
  if (!text) return kv::Fail(text.error());
  c.out << *text;
  return {};
}

// Takes the method and the target, and sends an empty body.
kv::Status CallResourceCommand(CommandContext& c) { return callResource(c, c.args.at(0), c.args.at(1), ""); }

kv::Status CallResourceWithBodyCommand(CommandContext& c) {
  // The body file is read before the call, so an unreadable file means that no request is sent.
  auto body = readFile(c.args.at(2));
  if (!body) return kv::Fail(body.error());
  return callResource(c, c.args.at(0), c.args.at(1), *body);
}

}  // namespace hostsim
