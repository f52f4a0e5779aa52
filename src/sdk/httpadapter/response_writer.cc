/*
 * Collects the status, headers and body of one answer and passes them to the sender at each flush;
 * the status and headers go out with the first message only.
 */
#include "sdk/httpadapter/response_writer.h"

#include "sdk/httpadapter/mime_sniff.h"
#include "sdk/log/logger.h"

namespace kv::sdk::httpadapter {

CallResourceResponseWriter::CallResourceResponseWriter(backend::CallResourceResponseSender stream)
    : stream_(std::move(stream)) {}

void CallResourceResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  code_ = status;
  wrote_header_ = true;
}

size_t CallResourceResponseWriter::Write(std::string_view bytes) {
  // Later writes find the type set here, so only the first one is sniffed.
  if (!header_map_.Has("Content-Type") && header_map_.Get("Transfer-Encoding").empty()) {
    header_map_.Set("Content-Type", DetectContentType(bytes.substr(0, std::min(bytes.size(), kSniffLen))));
  }
  WriteHeader(200);
  body_.append(bytes);
  return bytes.size();
}

void CallResourceResponseWriter::Flush() {
  WriteHeader(200);
  backend::CallResourceResponse resp;
  // The first message goes out even without a body, so that status and headers arrive.
  if (!sent_first_) {
    resp.Status = code_;
    resp.Headers = header_map_.map();
    sent_first_ = true;
  } else if (body_.empty()) {
    return;
  }
  resp.Body = std::move(body_);
  body_.clear();
  if (auto st = stream_(resp); !st) {
    log::Default().Error("Failed to send resource response", {"error", st.error()});
  }
}

}  // namespace kv::sdk::httpadapter
