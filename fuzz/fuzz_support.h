#pragma once
// What the fuzz targets share: the input as text, a check that aborts with
// a message (so that a broken property is a crash the fuzzer keeps), and a
// log sink that insists on one JSON object per line.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/data/arrow_writer.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_json.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  const std::string text = "fuzz property broken: " + std::string(what) + "\n" + std::string(detail) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

// Splits the input at the first line that is exactly `marker`: what comes
// before and what comes after (empty when there is no such line).
inline std::pair<std::string_view, std::string_view> SplitAt(std::string_view in, std::string_view marker) {
  const std::string line = "\n" + std::string(marker) + "\n";
  const size_t at = in.find(line);
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + line.size())};
}

// Every frame must encode in both wire forms; `what` names the frames.
inline void CheckEncodes(const sdk::data::Frame& frame, std::string_view what) {
  auto arrow = sdk::data::MarshalArrow(frame);
  Check(static_cast<bool>(arrow), std::string(what) + " does not encode as Arrow",
        arrow ? "" : arrow.error().Message());
  auto json = sdk::data::MarshalJSON(frame);
  Check(static_cast<bool>(json), std::string(what) + " does not encode as JSON", json ? "" : json.error().Message());
}

template <typename Frames>
void CheckAllEncode(const Frames& frames, std::string_view what) {
  for (const auto& f : frames) {
    Check(f != nullptr, std::string(what) + " holds no frame");
    CheckEncodes(*f, what);
  }
}

// Keeps nothing; every line must be a JSON object.
class CheckingSink : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    auto j = nlohmann::json::parse(line, nullptr, false);
    Check(!j.is_discarded() && j.is_object(), "a log line is not a JSON object", line);
  }
};

inline sdk::log::Logger CheckingLogger() { return sdk::log::Logger(std::make_shared<CheckingSink>()); }

// An HTTP answer read from the input: an optional first line
// "<status> <content-type>" (three digits, a blank), then the body; without
// that line, status 200, JSON and the whole input as the body.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

inline Answer ReadAnswer(std::string_view in) {
  Answer a;
  a.body = std::string(in);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl < 4 || in[3] != ' ') return a;
  int status = 0;
  auto [p, ec] = std::from_chars(in.data(), in.data() + 3, status);
  if (ec != std::errc() || p != in.data() + 3) return a;
  a.status = status;
  a.content_type = std::string(in.substr(4, nl - 4));
  a.body = std::string(in.substr(nl + 1));
  return a;
}

inline sdk::httpclient::Response ToResponse(const Answer& a) {
  sdk::httpclient::Response resp;
  resp.status = a.status;
  resp.proto = "HTTP/1.1";
  if (!a.content_type.empty()) resp.header.Set("Content-Type", a.content_type);
  resp.body = a.body;
  return resp;
}

// A transport that gives every request this answer.
inline sdk::httpclient::Next Answering(const Answer& a) {
  return [a](const Context&, sdk::httpclient::Request&) -> Result<sdk::httpclient::Response> {
    return ToResponse(a);
  };
}

// A client whose every request gets this answer.
inline sdk::httpclient::ClientPtr AnsweringClient(const Answer& a) {
  return std::make_shared<const sdk::httpclient::Client>(Answering(a));
}

}  // namespace kv::fuzz
