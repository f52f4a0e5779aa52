#pragma once
// The fake feature flag service of fakeazure: single-flag evaluations of the
// OpenFeature remote evaluation protocol (OFREP) at
// POST /ofrep/v1/evaluate/flags/<key>. Tests configure the flags, script
// failures, hold answers back (a slow service), and read back what was asked.
//
// Answers:
//   200 {"key","value","reason","variant","metadata"}
//   400 {"key","errorCode","errorDetails"}   bad request body or scripted
//   404 {"key","errorCode":"FLAG_NOT_FOUND","errorDetails"}
//   401, 403, 429 (with Retry-After when scripted) and 5xx without a body
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::fakeazure {

class Server;

inline constexpr char kOfrepFlagsPath[] = "/ofrep/v1/evaluate/flags/";

// A boolean flag as the fake service decides it.
struct OfrepFlag {
  bool value = false;
  // Values by the targeting key of the evaluation context; a match answers
  // with the reason "TARGETING_MATCH", otherwise "STATIC".
  std::map<std::string, bool> by_targeting_key;
  bool disabled = false;  // answers the reason "DISABLED" with the value false
};

// A scripted failure of a flag's evaluations.
struct OfrepFailure {
  int status = 500;  // 400 answers the body below; 401, 403, 429 and 5xx answer none
  std::string error_code = "GENERAL";  // 400 only
  std::string error_details;           // 400 only
  std::string retry_after;             // 429: the Retry-After header, when set
  int times = -1;                      // how many evaluations it applies to; -1: all
};

// One evaluation request as received.
struct OfrepEvaluation {
  std::string flag;
  nlohmann::json context;  // the body's "context" (null when the body had none)
  std::string targeting_key;
  std::string content_type;
};

class Ofrep {
 public:
  // Installs the service on `server`. It may outlive this object: answers
  // still in flight then end as if released.
  explicit Ofrep(Server& server);
  ~Ofrep();
  Ofrep(const Ofrep&) = delete;
  Ofrep& operator=(const Ofrep&) = delete;

  // The provider URL to give the plugin (the server's base URL).
  std::string URL() const;

  void SetFlag(const std::string& key, OfrepFlag flag);
  void RemoveFlag(const std::string& key);
  void Fail(const std::string& key, OfrepFailure failure);
  void ClearFailures(const std::string& key);
  // Evaluations of `key` wait until Release (at most 30 seconds).
  void Hold(const std::string& key);
  void Release(const std::string& key);

  std::vector<OfrepEvaluation> Evaluations() const;
  std::vector<OfrepEvaluation> EvaluationsOf(const std::string& key) const;
  // Waits until `count` evaluations have arrived, held ones included.
  bool WaitForEvaluations(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace kv::fakeazure
