#pragma once
// Buffers what an HTTP handler writes and sends it to the host as resource
// responses: the first with status and headers, later ones with body only.
#include <string>

#include "sdk/backend/records.h"
#include "sdk/httpadapter/http_handler.h"

namespace kv::sdk::httpadapter {

class CallResourceResponseWriter : public ResponseWriter {
 public:
  explicit CallResourceResponseWriter(backend::CallResourceResponseSender stream);

  base::Header& Header() override { return header_map_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view bytes) override;
  void Flush() override;

  int Code() const { return code_; }
  const std::string& Body() const { return body_; }

 private:
  backend::CallResourceResponseSender stream_;
  int code_ = 200;
  base::Header header_map_;
  std::string body_;  // written since the last flush
  bool wrote_header_ = false;
  bool sent_first_ = false;
};

}  // namespace kv::sdk::httpadapter
