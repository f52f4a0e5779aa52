#pragma once
// A small in-process HTTP handler interface: resource calls of the host are
// served by handlers written against it (for example a path router).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_header.h"

namespace kv::sdk::httpadapter {

struct Request {
  kv::Context Ctx;       // the call context: cancellation, plugin context, user
  std::string Method;
  std::string URL;       // the request target: path, then "?" and the raw query when present
  std::string Path;      // the path, percent-decoded
  std::string RawPath;   // the path as it was written
  std::string RawQuery;  // the query without "?", still encoded
  base::Header Header;
  std::optional<std::string> Body;  // none when the call carried no body
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the first flush are not sent.
  virtual base::Header& Header() = 0;
  // Fixes the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; returns the count of bytes taken.
  virtual size_t Write(std::string_view bytes) = 0;
  // Sends what has been written so far.
  virtual void Flush() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class HandlerFunc : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, const Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

}  // namespace kv::sdk::httpadapter
