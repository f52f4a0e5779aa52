#pragma once
// Decoding of a response body by its "Content-Encoding": the codings Azure
// may answer with when a request sends its own "Accept-Encoding", or when a
// transport hands the body over as it came.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/log/logger.h"

namespace kv::sdk::httpclient {

// Decodes `body` by `encoding`: "" returns it unchanged, "gzip" reads gzip
// members, "deflate" a raw DEFLATE stream (no zlib wrapper), "br" Brotli.
// Any other value fails with "unexpected encoding type <value>".
//
// `max_bytes` (when positive) bounds the decoded size: a small body that
// expands past it fails with an error wrapping ErrResponseTooLarge, so a
// compressed answer can take no more memory than an uncompressed one.
// A decoder that cannot be released cleanly is logged as a warning
// "Failed to close reader body" and does not fail the decoding.
Result<std::string> DecodeContent(std::string_view encoding, std::string body, int64_t max_bytes,
                                  const log::Logger& logger);

}  // namespace kv::sdk::httpclient
