/*
 * Turns a compressed response body into plain bytes held in memory, choosing the codec by an
 * exact, case-sensitive match on the coding name. Both decoders run the same loop: decode one step
 * into a stack buffer, append it to the result through a shared bounded helper, then act on the
 * codec's status. The limit is checked at each step, so the result never grows past it, and a
 * failure drops what was decoded so far.
 */
#include "sdk/httpclient/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <memory>

#include "sdk/httpclient/http.h"

namespace kv::sdk::httpclient {

namespace {

constexpr size_t kStep = 64 * 1024;

// ErrResponseTooLarge stays the cause, so a caller can tell the limit from corrupt input without
// reading the text.
Error tooLarge(std::string_view codec, int64_t max_bytes) {
  return Error::WithCause(std::string(codec) + ": the decoded body is larger than the response limit of " +
                              std::to_string(max_bytes) + " bytes: " + ErrResponseTooLarge().Message(),
                          ErrResponseTooLarge());
}

// Appends decoded bytes, refusing to grow past the limit.
bool appendBounded(std::string& out, const char* data, size_t n, int64_t max_bytes) {
  // Zero or a negative limit switches the check off. Reaching the limit exactly is allowed: with a
  // limit of 100 and 90 bytes held, 10 more pass and 11 are refused, leaving the output as it was.
  if (max_bytes > 0 && static_cast<int64_t>(out.size() + n) > max_bytes) return false;
  out.append(data, n);
  return true;
}

// gzip (window bits 15 + 16) or raw DEFLATE (-15). gzip reads every member
// of a multi-member body, as gzip readers do.
Result<std::string> inflateBody(std::string_view body, bool gzip, int64_t max_bytes, const log::Logger& logger) {
  const std::string_view codec = gzip ? "gzip" : "flate";
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 15 + 16 : -15) != Z_OK) {
    return Fail(std::string(codec) + ": cannot start the decompressor");
  }
  // Declared only after a successful start, so each return below releases the zlib state exactly
  // once.
  struct End {
    z_stream& zs;
    const log::Logger& logger;
    ~End() {
      if (inflateEnd(&zs) != Z_OK) logger.Warn("Failed to close reader body", {"err", "inflateEnd failed"});
    }
  } end{zs, logger};

  std::string out;
  std::array<char, kStep> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  if (gzip && body.empty()) return Fail(std::string(codec) + ": unexpected EOF");
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = buf.size() - zs.avail_out;
    // Appended before the status is looked at, because the call that reports the end of the stream
    // can also deliver its last bytes.
    if (!appendBounded(out, buf.data(), produced, max_bytes)) return Fail(tooLarge(codec, max_bytes));
    if (rc == Z_STREAM_END) {
      // Raw DEFLATE ends with its final block; gzip may carry another member.
      if (!gzip || zs.avail_in == 0) return out;
      // The reset keeps the input position, so the next member starts right after the last one.
      // Trailing bytes that are no gzip member make a later round fail.
      if (inflateReset(&zs) != Z_OK) return Fail(std::string(codec) + ": cannot read the next member");
      continue;
    }
    if (rc == Z_OK) continue;
    // The output buffer is fresh in each round, so no progress with no input left means the body
    // was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      return Fail(std::string(codec) + ": unexpected EOF");
    }
    const std::string why = zs.msg ? zs.msg : "corrupt input";
    return Fail(std::string(codec) + ": " + why);
  }
}

Result<std::string> brotliBody(std::string_view body, int64_t max_bytes) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return Fail("brotli: cannot start the decompressor");
  std::string out;
  std::array<uint8_t, kStep> buf;
  size_t avail_in = body.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(body.data());
  for (;;) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const size_t produced = buf.size() - avail_out;
    if (!appendBounded(out, reinterpret_cast<const char*>(buf.data()), produced, max_bytes)) {
      return Fail(tooLarge("brotli", max_bytes));
    }
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream are an error here, whereas the raw DEFLATE branch
        // ignores them.
        if (avail_in != 0) return Fail("brotli: excessive input");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole body was handed over at the start, so a wish for more input can only mean a
        // truncated stream.
        return Fail("brotli: unexpected EOF");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

}  // namespace

Result<std::string> DecodeContent(std::string_view encoding, std::string body, int64_t max_bytes,
                                  const log::Logger& logger) {
  // An uncoded body is handed back without a look at max_bytes.
  if (encoding.empty()) return body;
  if (encoding == "gzip") return inflateBody(body, true, max_bytes, logger);
  if (encoding == "deflate") return inflateBody(body, false, max_bytes, logger);
  if (encoding == "br") return brotliBody(body, max_bytes);
  return Fail("unexpected encoding type " + std::string(encoding));
}

}  // namespace kv::sdk::httpclient
