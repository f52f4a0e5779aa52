// The content sniffer of resource answers: any bytes give a MIME type, and
// the answer depends only on the first 512 bytes.
#include "fuzz_support.h"
#include "sdk/httpadapter/mime_sniff.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const std::string type = sdk::httpadapter::DetectContentType(in);
  fuzz::Check(!type.empty(), "no content type");
  if (in.size() > 512) {
    fuzz::Check(sdk::httpadapter::DetectContentType(in.substr(0, 512)) == type,
                "bytes after the first 512 change the content type");
  }
  (void)sdk::httpadapter::IdentifyUnknownMIMEType(in, true);
  (void)sdk::httpadapter::IdentifyUnknownMIMEType(in, false);
  return 0;
}
