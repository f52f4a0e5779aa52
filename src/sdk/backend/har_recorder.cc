/*
 * Captures the outgoing HTTP exchanges of a call and renders them as a HAR log. The middleware
 * copies the request, runs the rest of the chain, copies the answer or the error and appends one
 * entry; Document later turns the entries into JSON. One mutex guards both the body budget and the
 * entry list, so exchanges may run in parallel, and entries stand in order of completion. When the
 * budget is spent, bodies are cut but exchanges are still listed.
 */
#include "sdk/backend/har_recorder.h"

#include "base/format.h"
#include "base/url.h"
#include "sdk/backend/status.h"

namespace kv::sdk::backend {

namespace {

// Headers whose values are credentials.
bool isSecretHeader(std::string_view name) {
  // Compared without regard to case, so "cookie" is masked just like "Cookie".
  for (std::string_view s : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Id-Token"}) {
    if (base::EqualFold(name, s)) return true;
  }
  return false;
}

// Writes one item per value, so a header with two values appears twice. Entries hold the headers
// as they were; masking happens here, and the name stays visible.
nlohmann::ordered_json headerList(const base::Header& h) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [name, values] : h) {
    for (const auto& v : values) {
      out.push_back({{"name", name}, {"value", isSecretHeader(name) ? std::string("[REDACTED]") : v}});
    }
  }
  return out;
}

// Splits the query by hand without decoding, which keeps order and duplicates. For "a=1&b&a=x=y"
// the items are a with "1", b with an empty value, and a with "x=y", since only the first equals
// sign separates. A URL that does not parse gives an empty list.
nlohmann::ordered_json queryList(const std::string& url) {
  auto out = nlohmann::ordered_json::array();
  auto parsed = base::ParseURL(url);
  if (!parsed || parsed->raw_query.empty()) return out;
  std::string_view rest = parsed->raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    out.push_back({{"name", std::string(pair.substr(0, eq))},
                   {"value", eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1))}});
    // Needed to end the loop: npos + 1 wraps to 0, so the remaining text would never shrink.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Finding the room and spending it happen under one lock, or parallel exchanges could both claim
// the same bytes. With a body limit of 10 and a total of 15, a 12-byte body keeps 10, a following
// 8-byte body keeps the last 5, and later ones keep no text but still report their size.
HARRecorder::Body HARRecorder::keep(const std::string& body) {
  Body b;
  b.size = body.size();
  std::lock_guard lock(mu_);
  const size_t room = used_ < max_total_ ? max_total_ - used_ : 0;
  const size_t n = std::min({body.size(), max_body_, room});
  b.text = body.substr(0, n);
  b.truncated = n < body.size();
  used_ += n;
  return b;
}

void HARRecorder::add(Entry e) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

bool HARRecorder::Empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

// The lambda holds a shared pointer to the recorder, which therefore outlives the caller's own
// reference. Without an existing shared owner, shared_from_this throws std::bad_weak_ptr.
httpclient::MiddlewarePtr HARRecorder::Middleware() {
  return httpclient::MiddlewareFunc(
      "sdk-har-capture",
      [self = shared_from_this()](const Context& ctx, httpclient::Request& req,
                                  const httpclient::Next& next) -> Result<httpclient::Response> {
        // The request is copied before next runs, because later steps receive it by mutable
        // reference and may change it. The entry shows it as it was at this point of the chain.
        Entry e;
        e.started = std::chrono::system_clock::now();
        e.method = req.method;
        e.url = req.url;
        e.request_header = req.header;
        e.request_body = self->keep(req.body);
        // Duration comes from the steady clock, since the wall clock used for the start time can
        // be adjusted during the exchange.
        const auto start = std::chrono::steady_clock::now();
        auto resp = next(ctx, req);
        e.took = std::chrono::steady_clock::now() - start;
        if (resp) {
          e.answered = true;
          e.status = resp->status;
          e.proto = resp->proto;
          e.response_header = resp->header;
          e.response_body = self->keep(resp->body);
        } else {
          e.error = resp.error().Message();
        }
        // Entries are added only once the outcome is known, so an exchange still in flight is
        // absent from Empty and Document.
        self->add(std::move(e));
        return resp;
      });
}

// Holds the lock for the whole build, so recording waits meanwhile. The mutex is not recursive:
// nothing called from here may use Empty, keep or add.
nlohmann::ordered_json HARRecorder::Document() const {
  std::lock_guard lock(mu_);
  auto entries = nlohmann::ordered_json::array();
  for (const Entry& e : entries_) {
    const std::string proto = e.proto.empty() ? "HTTP/1.1" : e.proto;
    nlohmann::ordered_json request = {
        {"method", e.method},
        {"url", e.url},
        {"httpVersion", proto},
        {"cookies", nlohmann::ordered_json::array()},
        {"headers", headerList(e.request_header)},
        {"queryString", queryList(e.url)},
    };
    // Tests the full size, so a body cut down to nothing still gets its postData, with empty text.
    if (e.request_body.size > 0) {
      request["postData"] = {{"mimeType", e.request_header.Get("Content-Type")}, {"text", e.request_body.text}};
    }
    // In HAR, -1 means that the size is not known.
    request["headersSize"] = -1;
    request["bodySize"] = e.request_body.size;

    nlohmann::ordered_json content = {{"size", e.response_body.size},
                                      {"mimeType", e.response_header.Get("Content-Type")},
                                      {"text", e.response_body.text}};
    // An exchange without an answer gets status 0 and body size -1, which sets it apart from an
    // answer with an empty body, whose size is 0.
    nlohmann::ordered_json response = {
        {"status", e.answered ? e.status : 0},
        {"statusText", e.answered ? std::string(StatusText(e.status)) : std::string()},
        {"httpVersion", proto},
        {"cookies", nlohmann::ordered_json::array()},
        {"headers", headerList(e.response_header)},
        {"content", content},
        {"redirectURL", e.response_header.Get("Location")},
        {"headersSize", -1},
        {"bodySize", e.answered ? static_cast<int64_t>(e.response_body.size) : -1},
    };
    std::string comment;
    if (!e.error.empty()) comment = "request failed: " + e.error;
    if (e.request_body.truncated || e.response_body.truncated) {
      if (!comment.empty()) comment += "; ";
      comment += "body truncated by the capture limits";
    }
    // The whole duration is booked as waiting, with send and receive at 0, so that the parts add
    // up to the total time.
    nlohmann::ordered_json entry = {
        {"startedDateTime",
         base::FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(e.started), 3)},
        {"time", millis(e.took)},
        {"request", request},
        {"response", response},
        {"cache", nlohmann::ordered_json::object()},
        {"timings", {{"send", 0}, {"wait", millis(e.took)}, {"receive", 0}}},
    };
    if (!comment.empty()) entry["comment"] = comment;
    entries.push_back(std::move(entry));
  }
  return {{"log",
           {{"version", "1.2"},
            {"creator", {{"name", "korvane-plugin-sdk"}, {"version", KV_PLUGIN_VERSION}}},
            {"entries", entries}}}};
}

}  // namespace kv::sdk::backend
