// A response body in the "Content-Encoding" Azure (or a proxy) chose: it
// decodes or fails cleanly, never past its size limit, and a coding the
// client does not know is refused.
//
// Input: one byte picking the coding, one byte picking the limit, then the
// body as it came.
#include <array>
#include <string>

#include "fuzz_support.h"
#include "sdk/httpclient/content_decoding.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<const char*, 6> kCodings = {"gzip", "deflate", "br", "", "identity", "GZIP"};
  if (size < 2) return 0;
  const std::string_view coding = kCodings[data[0] % kCodings.size()];
  // No limit, or one between 1 byte and 16 MiB.
  const int64_t limit = data[1] == 0 ? 0 : int64_t{1} << (data[1] % 25);
  std::string body(fuzz::Text(data + 2, size - 2));
  const size_t body_size = body.size();

  auto decoded = sdk::httpclient::DecodeContent(coding, std::move(body), limit, fuzz::CheckingLogger());
  if (coding.empty()) {
    fuzz::Check(decoded && decoded->size() == body_size, "a body without a coding does not come back unchanged");
  }
  if (coding == "identity" || coding == "GZIP") {
    fuzz::Check(!decoded, "an unknown coding is accepted", coding);
  }
  if (decoded && limit > 0 && !coding.empty()) {
    fuzz::Check(static_cast<int64_t>(decoded->size()) <= limit, "a decoded body is larger than its limit",
                std::to_string(decoded->size()) + " > " + std::to_string(limit));
  }
  return 0;
}
