#pragma once
// A response writer that keeps what a resource handler writes: the first
// status it sets (200 when it writes without one), its headers and its body.
#include <string>
#include <string_view>

#include "base/http_header.h"
#include "sdk/httpadapter/http_handler.h"

namespace kv::test {

class ResponseRecorder : public sdk::httpadapter::ResponseWriter {
 public:
  base::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  size_t Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
    return b.size();
  }
  void Flush() override {}

  base::Header header;
  int status = 0;
  std::string body;
};

}  // namespace kv::test
