/*
 * Evaluates boolean feature flags over HTTP and lets a test script failures, hold requests back
 * and inspect what was asked. The public methods and the route handler work on one State under its
 * mutex. The handler shares ownership of that State, so a request can finish after the Ofrep
 * object is gone. Each request is recorded first, then held if asked, then checked, failed on
 * script or evaluated.
 */
#include "fakeazure/ofrep.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "fakeazure/server.h"

namespace kv::fakeazure {

namespace {

// A request still held after this time goes on and is answered as usual.
constexpr auto kHoldLimit = std::chrono::seconds(30);

void errorAnswer(httplib::Response& res, int status, const std::string& key, const std::string& code,
                 const std::string& details) {
  ReplyJSON(res, status, nlohmann::json{{"key", key}, {"errorCode", code}, {"errorDetails", details}}.dump());
}

}  // namespace

struct Ofrep::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, OfrepFlag> flags;
  std::map<std::string, std::vector<OfrepFailure>> failures;
  std::set<std::string> held;
  bool closed = false;
  std::vector<OfrepEvaluation> evaluations;

  // The caller must hold `mu`. Failures of a key are used in the order they were added. With
  // `times` 2 the first two calls get the failure, and the second also removes it; with `times` 0
  // it stays until ClearFailures and blocks those behind it.
  std::optional<OfrepFailure> takeFailure(const std::string& key) {
    auto it = failures.find(key);
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    // Copied first, since the next line may erase the entry.
    OfrepFailure f = it->second.front();
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    return f;
  }

  void serve(Call& call) {
    const std::string key = call.groups.empty() ? std::string() : call.groups[0];
    OfrepEvaluation ev{.flag = key, .content_type = call.req.get_header_value("Content-Type")};
    const nlohmann::json body = nlohmann::json::parse(call.req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_object()) {
      if (auto c = body.find("context"); c != body.end()) ev.context = *c;
      if (ev.context.is_object()) {
        if (auto t = ev.context.find("targetingKey"); t != ev.context.end() && t->is_string()) {
          ev.targeting_key = t->get<std::string>();
        }
      }
    }

    std::unique_lock lock(mu);
    // Recorded before the hold and the checks, so WaitForEvaluations sees a request while it is
    // still held, and malformed requests are listed too.
    evaluations.push_back(ev);
    cv.notify_all();
    if (held.contains(key)) {
      // Waiting gives up the lock, so Release, the setters and other requests can go on. Failures
      // and flags are looked up afterwards, so changes made during the hold count.
      cv.wait_for(lock, kHoldLimit, [&] { return closed || !held.contains(key); });
    }

    // Malformed requests are turned away before takeFailure and don't use up a scripted failure.
    if (body.is_discarded() || !body.is_object()) {
      errorAnswer(call.res, 400, key, "PARSE_ERROR", "the request body is not a JSON object");
      return;
    }
    if (!ev.context.is_null() && !ev.context.is_object()) {
      errorAnswer(call.res, 400, key, "INVALID_CONTEXT", "the evaluation context is not a JSON object");
      return;
    }
    if (auto f = takeFailure(key)) {
      // Only a 400 carries a JSON error; other statuses go out without a body.
      if (f->status == 400) {
        errorAnswer(call.res, 400, key, f->error_code, f->error_details);
        return;
      }
      call.res.status = f->status;
      if (f->status == 429 && !f->retry_after.empty()) call.res.set_header("Retry-After", f->retry_after);
      return;
    }
    auto flag = flags.find(key);
    if (flag == flags.end()) {
      errorAnswer(call.res, 404, key, "FLAG_NOT_FOUND", "flag " + key + " was not found");
      return;
    }
    bool value = flag->second.value;
    std::string reason = "STATIC";
    // Disabled comes first, so a targeting entry can't turn such a flag on.
    if (flag->second.disabled) {
      value = false;
      reason = "DISABLED";
    } else if (auto t = flag->second.by_targeting_key.find(ev.targeting_key);
               t != flag->second.by_targeting_key.end()) {
      value = t->second;
      reason = "TARGETING_MATCH";
    }
    ReplyJSON(call.res, 200,
              nlohmann::json{{"key", key},
                             {"value", value},
                             {"reason", reason},
                             {"variant", value ? "on" : "off"},
                             {"metadata", nlohmann::json::object()}}
                  .dump());
  }
};

Ofrep::Ofrep(Server& server) : state_(std::make_shared<State>()), url_(server.BaseURL()) {
  // The lambda holds its own shared_ptr rather than `this`, which keeps the State alive for the
  // route.
  server.Route("POST", std::string(kOfrepFlagsPath) + "(.+)",
               [state = state_](Call& call) { state->serve(call); });
}

Ofrep::~Ofrep() {
  std::lock_guard lock(state_->mu);
  // Lets held requests go on at once instead of waiting out kHoldLimit.
  state_->closed = true;
  state_->held.clear();
  state_->cv.notify_all();
}

std::string Ofrep::URL() const { return url_; }

void Ofrep::SetFlag(const std::string& key, OfrepFlag flag) {
  std::lock_guard lock(state_->mu);
  // Replaces the whole flag, including its disabled state and targeting entries.
  state_->flags[key] = std::move(flag);
}

void Ofrep::RemoveFlag(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->flags.erase(key);
}

void Ofrep::Fail(const std::string& key, OfrepFailure failure) {
  std::lock_guard lock(state_->mu);
  state_->failures[key].push_back(std::move(failure));
}

void Ofrep::ClearFailures(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->failures.erase(key);
}

void Ofrep::Hold(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->held.insert(key);
}

void Ofrep::Release(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->held.erase(key);
  // All waiters share one condition variable, so all are woken; each rechecks its own key and the
  // others stay held.
  state_->cv.notify_all();
}

std::vector<OfrepEvaluation> Ofrep::Evaluations() const {
  std::lock_guard lock(state_->mu);
  return state_->evaluations;
}

std::vector<OfrepEvaluation> Ofrep::EvaluationsOf(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  std::vector<OfrepEvaluation> out;
  for (const auto& e : state_->evaluations) {
    if (e.flag == key) out.push_back(e);
  }
  return out;
}

bool Ofrep::WaitForEvaluations(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Counts requests for all flags since construction, as nothing clears the list: after 3 earlier
  // ones, pass 4 to wait for the next. Returns false if the limit passes first.
  return state_->cv.wait_for(lock, limit, [&] { return state_->evaluations.size() >= count; });
}

}  // namespace kv::fakeazure
