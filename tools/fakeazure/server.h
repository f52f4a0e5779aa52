#pragma once
// fakeazure: one HTTPS server on loopback that plays the outside parties the
// plugin talks to. Parties register routes (method + path pattern); every
// request is recorded for assertions; scripted faults replace or delay the
// answer of a path. Usable in-process by tests and standalone (main.cc).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_header.h"
#include "fakeazure/certs.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kv::fakeazure {

class EditorLists;
class Entra;
class ResourceGraph;
class MetricsBatch;
class ResourceManager;
class WorkspaceQuery;

struct RecordedRequest {
  std::string method;
  std::string path;      // decoded
  std::string raw_path;  // as it was sent
  std::string query;  // raw query string, without "?"
  std::multimap<std::string, std::string> params;  // decoded query parameters
  base::Header header;
  std::string body;
  int remote_port = 0;  // tells connections apart (keep-alive checks)
  bool tls = true;

  // First decoded value of a query parameter or of a form field of the body.
  std::string Param(const std::string& name) const;
  std::string FormValue(const std::string& name) const;
  // Form fields of an application/x-www-form-urlencoded body, in order.
  std::vector<std::pair<std::string, std::string>> Form() const;
};

// A scripted answer or fault for one path.
struct Fault {
  enum class Kind {
    kAnswer,     // answer with status/body/headers below (status 0: route answers, after the delay)
    kTruncated,  // announce the body's full length, send half of it, close
    kOversized,  // answer a body of `size` bytes
    kBadJSON,    // answer a body that is not valid JSON
    kReset,      // reset the connection without answering
    kStall,      // announce the body's full length, send half of it, then send nothing more
    kSilence,    // read the request, answer nothing for `hold`, then reset
    kDrip,       // send the answer's body one byte per `drip_interval`
  };
  Kind kind = Kind::kAnswer;
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  size_t size = 0;          // kOversized
  std::string encoding;     // "gzip", "deflate" or "br": body sent encoded
  int times = -1;           // how many requests it applies to; -1: all
  // kStall, kSilence, kDrip: how long the connection is held at most (the
  // server's stop ends it sooner, and for kStall and kDrip the client's leaving).
  std::chrono::milliseconds hold{60000};
  std::chrono::milliseconds drip_interval{1000};  // kDrip
  std::string method;       // empty: any
  // Runs before the answer, after the delay: tests hold an answer back
  // until what they wait for has happened.
  std::function<void()> before_answer;
};

// Azure's throttling answer: status 429, "Retry-After" with `retry_after`
// as given (a number of seconds, an HTTP date, or any text a test needs;
// empty sends no "Retry-After"), and the resource manager's error body.
// It answers `times` requests (-1: all).
Fault Throttled(std::string retry_after, int times = -1);

// What a route handler gets: the request, the path pattern's groups, and the
// answer to fill in.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::vector<std::string> groups;
  std::string base_url;  // scheme://host:port the request came in on
};
using Handler = std::function<void(Call&)>;

// Writes a JSON answer.
void ReplyJSON(httplib::Response& res, int status, const std::string& json);

// `body` in the Content-Encoding "gzip", "deflate" (zlib-wrapped) or "br";
// none for any other value.
std::optional<std::string> EncodeBody(const std::string& body, const std::string& encoding);

class Server {
 public:
  struct Options {
    // Names besides localhost and 127.0.0.1. libcurl refuses a wildcard over a
    // single label ("*.localhost"), so regional hosts need their own name or a
    // deeper wildcard such as "*.metrics.localhost".
    std::vector<std::string> extra_dns_names;
    bool plain_http = false;                   // also listen without TLS
    std::string host = "127.0.0.1";
    // When set, the certificate also covers "*.<service_domain>" and
    // "*.metrics.<service_domain>" (the regional metrics hosts), and the
    // Azure services of CustomCloudsJSON live on "<service>.<service_domain>"
    // (names under .localhost reach loopback).
    std::string service_domain;
    // A spoilt certificate on the TLS listener (the TLS faults).
    CertFlaw cert_flaw = CertFlaw::kNone;
    // When set, every request received is also appended to this file as one
    // JSON line ({"method", "host", "path", "query", "headers", "body"}),
    // with the Authorization header's value left out: the record that shows
    // what reached the fake when it runs as its own process.
    std::string record_file;
    // Requests served at once. A kept-alive connection holds a worker for
    // its whole life, so a client with many connections needs as many.
    int worker_threads = 32;
  };

  static Result<std::unique_ptr<Server>> Start(Options options);
  static Result<std::unique_ptr<Server>> Start() { return Start(Options{}); }
  ~Server();
  void Stop();

  // "https://localhost:<port>"; the plain listener's URL when enabled.
  std::string BaseURL() const;
  std::string PlainURL() const;
  int Port() const { return port_; }
  // The CA file that clients must trust (via SSL_CERT_FILE or a CA option).
  const std::string& CAFile() const;
  const std::string& CAPem() const;

  // "https://<service>.<service_domain>:<port>", or BaseURL() without a
  // service domain.
  std::string ServiceURL(const std::string& service) const;
  // A JSON list holding one custom cloud named `name` whose Entra ID
  // authority is this server and whose endpoints ("resourceManager",
  // "logAnalytics", "portal", "metricsDataPlane") are the services
  // "management", "loganalytics", "portal" and "metrics": the value of
  // KVAZPL_AZURE_CLOUDS_CONFIG (environment or host configuration).
  std::string CustomCloudsJSON(const std::string& name) const;

  // Routes: `path_pattern` is a regular expression matched against the whole
  // path (without regard to letter case when `icase`); its groups reach the
  // handler. Later registrations win.
  void Route(const std::string& method, const std::string& path_pattern, Handler handler, bool icase = false);

  // Faults by exact path.
  void Script(const std::string& path, Fault fault);
  void ClearScripts();
  // Only the faults of `path`: tests that fault several paths at once.
  void ClearScripts(const std::string& path);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // The fake Entra ID and identity endpoints on this server.
  Entra& entra() { return *entra_; }
  // The fake resource manager (subscriptions, metrics) on this server.
  ResourceManager& arm() { return *arm_; }
  // The editor's lists on the resource manager (locations, workspaces,
  // metric namespaces and definitions).
  EditorLists& editorLists() { return *editor_lists_; }
  // Resource Graph queries on the resource manager.
  ResourceGraph& resourceGraph() { return *resource_graph_; }
  // Log Analytics workspace queries.
  WorkspaceQuery& workspaceQuery() { return *workspace_query_; }
  // The fake metrics batch endpoints (regional and resource-manager).
  MetricsBatch& batch() { return *batch_; }

  // Content of tests/fixtures/<name>.
  static Result<std::string> Fixture(const std::string& name);

 private:
  Server();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Entra> entra_;
  std::unique_ptr<ResourceManager> arm_;
  std::unique_ptr<EditorLists> editor_lists_;
  std::unique_ptr<ResourceGraph> resource_graph_;
  std::unique_ptr<WorkspaceQuery> workspace_query_;
  std::unique_ptr<MetricsBatch> batch_;
  int port_ = 0;
};

}  // namespace kv::fakeazure
