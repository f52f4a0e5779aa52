/*
 * Answers log queries with stored bodies and builds large bodies of synthetic rows. One handler,
 * shared by the workspace, subscription and application routes, checks the bearer header and the
 * JSON, then scans answers_ under mu_ for the first stored text that the query contains. SetAnswer
 * can change that list while the server runs. The two generators don't touch this state; they
 * return text that a caller can pass to SetAnswer.
 */
#include "fakeazure/log_analytics.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

namespace {

void logsError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  // nlohmann reads a brace list of string-keyed pairs as an object, so these nested lists don't
  // become arrays.
  ReplyJSON(res, status,
            nlohmann::json{{"error",
                            {{"message", message},
                             {"code", code},
                             {"correlationId", "5f3c6a0e-9b1d-4e62-8f0a-2c7d1e4b9a31"}}}}
                .dump());
}

}  // namespace

LogAnalytics::LogAnalytics(Server& server) : server_(server) {
  // A fixture that can't be loaded is skipped; without a fallback, unmatched queries get the
  // handler's 400 reply.
  if (auto body = Server::Fixture(kDefaultLogsFixture)) SetAnswer("", std::move(*body));
  // The editor's usage estimate sums the billable gigabytes of a table.
  if (auto body = Server::Fixture(kUsageEstimateFixture)) SetAnswer(kUsageEstimateMatch, std::move(*body));
  install();
}

void LogAnalytics::SetAnswer(const std::string& match, std::string body) {
  std::lock_guard lock(mu_);
  // Replacing in place keeps the entry's position, which decides between matches: with "Heartbeat"
  // stored before "Heartbeat | count", a query holding the longer text gets the first answer.
  for (auto& [m, b] : answers_) {
    if (m == match) {
      b = std::move(body);
      return;
    }
  }
  answers_.emplace_back(match, std::move(body));
}

Status LogAnalytics::SetAnswerFixture(const std::string& match, const std::string& fixture) {
  auto body = Server::Fixture(fixture);
  if (!body) return Fail(body.error());
  SetAnswer(match, std::move(*body));
  return {};
}

void LogAnalytics::install() {
  auto query = [this](Call& c) {
    if (!c.req.get_header_value("Authorization").starts_with("Bearer ")) {
      logsError(c.res, 401, "AuthorizationRequiredError", "Valid authentication was not provided");
      return;
    }
    auto body = nlohmann::json::parse(c.req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("query") || !body["query"].is_string()) {
      logsError(c.res, 400, "BadArgumentError", "The request had some invalid properties");
      return;
    }
    const std::string kql = body["query"].get<std::string>();
    std::lock_guard lock(mu_);
    // Points into answers_, so the lock must be held until the reply is written.
    const std::string* fallback = nullptr;
    for (const auto& [match, answer] : answers_) {
      // find("") succeeds on every string, so an empty match treated like the others would hide
      // the entries after it.
      if (match.empty()) {
        fallback = &answer;
      } else if (kql.find(match) != std::string::npos) {
        ReplyJSON(c.res, 200, answer);
        return;
      }
    }
    if (!fallback) {
      logsError(c.res, 400, "BadArgumentError", "No answer for this query in fakeazure");
      return;
    }
    ReplyJSON(c.res, 200, *fallback);
  };
  server_.Route("POST", "/v1/workspaces/[^/]+/(query|search)", query);
  server_.Route("POST", "/v1/subscriptions/.+/(query|search)", query);
  server_.Route("POST", "/v1/apps/[^/]+/query", query);
}

namespace {

// A small deterministic generator (xorshift64*).
struct Random {
  // Must not be zero: the shifts and xors would keep it at zero for good.
  uint64_t state;
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

// The formatted text has to stay under 256 characters, because snprintf returns the full length
// even when it cuts.
void appendf(std::string& out, const char* fmt, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  out.append(buf, static_cast<size_t>(n));
}

// hundred_ns must lie in 0 to 9999999 to fill seven digits; 123 becomes ".0000123", inserted
// before the closing Z.
std::string isoTime(int64_t unix_seconds, int64_t hundred_ns) {
  std::string t = base::FormatRFC3339UTC(base::SysTime(std::chrono::seconds(unix_seconds)), 0);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%07lld", static_cast<long long>(hundred_ns));
  t.insert(t.size() - 1, frac);
  return t;
}

}  // namespace

std::string GenerateLogsAnswer(size_t rows, uint64_t seed) {
  static const char* kLevels[] = {"Informational", "Warning", "Error", "Verbose"};
  static const char* kCategories[] = {"AppServiceHTTPLogs", "AppServiceConsoleLogs", "FunctionAppLogs", "Audit"};
  static const char* kPaths[] = {"/api/orders", "/api/cart", "/health", "/api/users/login", "/static/app.js"};
  // Adding 1 gives seed 0 the state 1.
  Random rnd{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::string out;
  out.reserve(rows * 215 + 1024);
  out +=
      R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"TimeGenerated","type":"datetime"},)"
      R"({"name":"Computer","type":"string"},{"name":"Category","type":"string"},)"
      R"({"name":"OperationId","type":"guid"},{"name":"RequestCount","type":"long"},)"
      R"({"name":"BytesSent","type":"long"},{"name":"DurationMs","type":"real"},)"
      R"({"name":"Success","type":"bool"},{"name":"Properties","type":"dynamic"},)"
      R"({"name":"Level","type":"string"}],"rows":[)";
  const int64_t start = 1714557600;  // 2024-05-01T10:00:00Z
  for (size_t i = 0; i < rows; ++i) {
    if (i) out += ',';
    const uint64_t host = rnd.Below(64);
    // Row i falls at a random point in its own slot of 100000 ticks of 100 ns, so times rise from
    // row to row. For i = 250 and a draw of 5, 25000005 ticks give 10:00:02.5000005Z.
    const int64_t ticks = static_cast<int64_t>(i) * 100000 + static_cast<int64_t>(rnd.Below(100000));
    out += "[\"" + isoTime(start + ticks / 10000000, ticks % 10000000) + "\",";
    appendf(out, "\"web-%04llu\",", static_cast<unsigned long long>(host));
    out += '"';
    // Tied to the host, so a computer keeps one category: web-0006 has 6 % 4 = 2, FunctionAppLogs.
    out += kCategories[host % 4];
    out += "\",";
    const uint64_t a = rnd.Next(), b = rnd.Next();
    // The literal 4 is the UUID version, and 0x8000 over 14 random bits makes the fourth group
    // start with 8, 9, a or b.
    appendf(out, "\"%08llx-%04llx-4%03llx-%04llx-%012llx\",", static_cast<unsigned long long>(a >> 32),
            static_cast<unsigned long long>(a >> 16 & 0xFFFF), static_cast<unsigned long long>(a & 0xFFF),
            static_cast<unsigned long long>(0x8000 | (b >> 48 & 0x3FFF)),
            static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    // The second number starts at 2^53 + 1, the first integer a double can't hold, so a reader
    // that goes through double can alter it.
    appendf(out, "%llu,%llu,", static_cast<unsigned long long>(rnd.Below(5000)),
            static_cast<unsigned long long>(9007199254740993ULL + rnd.Below(1ULL << 40)));
    // Gives nulls at rows 13, 110, 207 and so on; Properties has its own at 7, 108, 209.
    if (i % 97 == 13) {
      out += "null,";
    } else {
      appendf(out, "%.6f,", static_cast<double>(rnd.Below(100000000)) / 1e4);
    }
    out += rnd.Below(10) ? "true," : "false,";
    if (i % 101 == 7) {
      out += "null,";
    } else {
      // The cell is a string that holds JSON: the raw literal writes the backslashes out, so the
      // inner quotes stay escaped.
      appendf(out, R"("{\"status\":%llu,\"path\":\"%s\"}",)",
              static_cast<unsigned long long>(rnd.Below(8) ? 200 : 500), kPaths[rnd.Below(5)]);
    }
    out += '"';
    out += kLevels[rnd.Below(4)];
    out += "\"]";
  }
  out += "]}]}";
  return out;
}

std::string GenerateTimeSeriesAnswer(size_t series, size_t points) {
  std::string out;
  out.reserve(series * points * 64 + 512);
  out +=
      R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"TimeGenerated","type":"datetime"},)"
      R"({"name":"Computer","type":"string"},{"name":"avg_CounterValue","type":"real"}],"rows":[)";
  const int64_t start = 1714557600;
  bool first = true;
  // Time is the outer loop, so rows come sorted by minute, with the hosts in order within it.
  for (size_t p = 0; p < points; ++p) {
    const std::string t = base::FormatRFC3339UTC(base::SysTime(std::chrono::seconds(start + 60 * p)), 0);
    for (size_t s = 0; s < series; ++s) {
      if (!std::exchange(first, false)) out += ',';
      out += "[\"" + t + "\",";
      // p = 2 and s = 3 give 62 + 51 = 113, written as 11.300; values stay between 0 and 99.9.
      appendf(out, "\"host-%04zu\",%.3f]", s, static_cast<double>((p * 31 + s * 17) % 1000) / 10.0);
    }
  }
  out += "]}]}";
  return out;
}

}  // namespace kv::fakeazure
