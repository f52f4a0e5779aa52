/*
 * Answers metadata requests from two stored bodies, which the setters can replace while the server
 * runs. The constructor loads the default fixtures, then puts one handler behind three routes. For
 * each request the handler checks the token, picks a body by path, encodes it if a coding is set
 * and replies. Setters and handler share the fields under one mutex. The handler keeps the
 * object's address, so the object must live as long as the server can call its routes.
 */
#include "fakeazure/logs_metadata.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fakeazure/server.h"

namespace kv::fakeazure {

namespace {

void metadataError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyJSON(res, status, nlohmann::json{{"error", {{"message", message}, {"code", code}}}}.dump());
}

// Deflates `n` bytes of `fill` repeated (window bits 31: gzip, -15: raw).
std::optional<std::string> deflateRepeated(std::string_view fill, size_t n, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  std::array<char, 64 * 1024> buf;
  size_t left = n;
  int rc = Z_OK;
  // The loop runs at least once, so an `n` of 0 still gives a complete, empty stream.
  do {
    // With a 1 MiB fill, 2.5 MiB goes in as 1, 1 and 0.5 MiB; only the last round passes Z_FINISH,
    // which ends the stream.
    const size_t take = std::min(left, fill.size());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(fill.data()));
    zs.avail_in = static_cast<uInt>(take);
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer may mean more output is waiting, so deflate runs again until room is left. By
    // then this round's input is used up and next_in can be set anew.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (left > 0);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

LogsMetadata::LogsMetadata(Server& server) : server_(server) {
  // A fixture that can't be loaded leaves its body empty.
  if (auto body = Server::Fixture(kDefaultWorkspaceMetadataFixture)) workspace_ = std::move(*body);
  if (auto body = Server::Fixture(kDefaultComponentMetadataFixture)) component_ = std::move(*body);
  install();
}

void LogsMetadata::SetWorkspaceAnswer(std::string body) {
  std::lock_guard lock(mu_);
  workspace_ = std::move(body);
}

void LogsMetadata::SetComponentAnswer(std::string body) {
  std::lock_guard lock(mu_);
  component_ = std::move(body);
}

void LogsMetadata::SetEncoding(std::string encoding) {
  std::lock_guard lock(mu_);
  encoding_ = std::move(encoding);
}

void LogsMetadata::SetBomb(size_t decoded_bytes) {
  std::string bomb;
  // Compression runs before the lock is taken, so requests don't wait for it. A size of 0 switches
  // back to the stored bodies.
  if (decoded_bytes > 0) {
    const std::string blanks(1 << 20, ' ');
    bomb = deflateRepeated(blanks, decoded_bytes, 31).value_or("");
  }
  std::lock_guard lock(mu_);
  bomb_bytes_ = decoded_bytes;
  bomb_ = std::move(bomb);
}

void LogsMetadata::install() {
  auto metadata = [this](Call& c) {
    if (!c.req.get_header_value("Authorization").starts_with("Bearer ")) {
      metadataError(c.res, 401, "AuthorizationRequiredError", "Valid authentication was not provided");
      return;
    }
    const std::string path = base::ToLower(c.req.path);
    const bool component =
        path.starts_with("/v1/apps/") || path.find("microsoft.insights/components") != std::string::npos;
    std::string body, encoding;
    {
      std::lock_guard lock(mu_);
      // A bomb takes precedence over the stored bodies and over SetEncoding.
      if (bomb_bytes_ > 0) {
        body = bomb_;
        encoding = "gzip";
      } else {
        body = component ? component_ : workspace_;
        encoding = encoding_;
        if (encoding == "deflate") {
          // The whole body is the fill and its size the total, so it is compressed exactly once.
          body = deflateRepeated(body, body.size(), -15).value_or("");
        } else if (encoding == "gzip" || encoding == "br") {
          body = EncodeBody(body, encoding).value_or("");
        }
      }
    }
    c.res.status = 200;
    // The server sends a body that names its coding as it is.
    if (!encoding.empty()) c.res.set_header("Content-Encoding", encoding);
    c.res.set_content(body, "application/json; charset=utf-8");
  };
  server_.Route("GET", "/v1/workspaces/[^/]+/metadata", metadata);
  server_.Route("GET", "/v1/apps/[^/]+/metadata", metadata);
  server_.Route("GET", "/v1/subscriptions/.+/metadata", metadata);
}

}  // namespace kv::fakeazure
