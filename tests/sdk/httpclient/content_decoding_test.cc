// Decoding answer bodies by their Content-Encoding, and the bound on what a
// small compressed body may expand to.
#include "sdk/httpclient/content_decoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "fakeazure/server.h"
#include "sdk/httpclient/http.h"

namespace kv::sdk::httpclient {
namespace {

// A raw DEFLATE stream (no zlib wrapper) of `body`.
std::string rawDeflate(const std::string& body) {
  // Zeroed allocator fields make zlib use its own malloc and free.
  z_stream zs{};
  // A negative window size asks for a raw stream without header or checksum; 15 stands for a 32
  // KiB window.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the parameters just set, so it comes after deflateInit2. With this much
  // room a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&zs, body.size()), '\0');
  // zlib declares its input pointer as non-const but does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The bound is an upper limit, so the string is cut to the bytes really produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string encoded(const std::string& body, const std::string& encoding) {
  // "deflate" is handled here because fakeazure::EncodeBody gives the zlib-wrapped form, which
  // DecodeContent refuses.
  if (encoding == "deflate") return rawDeflate(body);
  if (encoding.empty()) return body;
  return fakeazure::EncodeBody(body, encoding).value();
}

// The accented letters take several bytes each in UTF-8, so the comparison also shows that bytes
// pass through unchanged.
const std::string kJSON = R"({"tables":[{"name":"AzureActivity","hasData":true}],"note":"déjà vu"})";

// An empty encoding returns the body as it is. The limit of 0 passed here does not mean zero
// bytes: the bodies come back whole.
TEST(DecodeContent, ReadsEveryCodingItKnows) {
  for (const std::string encoding : {"", "gzip", "deflate", "br"}) {
    SCOPED_TRACE("encoding " + encoding);
    auto got = DecodeContent(encoding, encoded(kJSON, encoding), 0, log::Default());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, kJSON);
  }
  // gzip readers take every member of a body made of several.
  auto two = DecodeContent("gzip", encoded("first,", "gzip") + encoded("second", "gzip"), 0, log::Default());
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, "first,second");
}

// Coding names are case-sensitive, and errors from a decoder start with its name. The zlib case
// fails at once because the low three bits of a zlib header's first byte are zero, which a raw
// reader takes for a stored block whose lengths then do not match.
TEST(DecodeContent, RefusesWhatItCannotRead) {
  const std::string gzip = encoded(kJSON, "gzip");
  const std::string br = encoded(kJSON, "br");
  struct Case {
    std::string name, encoding, body, message;
  } cases[] = {
      {"an unknown coding", "compress", kJSON, "unexpected encoding type compress"},
      {"a coding named in capitals", "GZIP", gzip, "unexpected encoding type GZIP"},
      {"a cut gzip body", "gzip", gzip.substr(0, gzip.size() / 2), "gzip: unexpected EOF"},
      {"an empty gzip body", "gzip", "", "gzip: unexpected EOF"},
      {"plain text called gzip", "gzip", kJSON, "gzip: incorrect header check"},
      // HTTP's zlib-wrapped "deflate" is not the raw stream this reads.
      {"a zlib stream called deflate", "deflate", fakeazure::EncodeBody(kJSON, "deflate").value(),
       "flate: invalid stored block lengths"},
      {"a cut Brotli body", "br", br.substr(0, br.size() / 2), "brotli: unexpected EOF"},
      {"bytes after the Brotli stream", "br", br + "xx", "brotli: excessive input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeContent(c.encoding, c.body, 0, log::Default());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(DecodeContent, ABombStopsAtTheLimit) {
  // 8 MiB of blanks against a limit of 1 MiB, so decoding has to stop well before the end.
  const std::string blanks(8 << 20, ' ');
  constexpr int64_t kLimit = 1 << 20;
  for (const std::string encoding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE("encoding " + encoding);
    const std::string bomb = encoded(blanks, encoding);
    // Under 65536 bytes, so the size of the compressed input alone would give no reason to refuse
    // it.
    ASSERT_LT(bomb.size(), static_cast<size_t>(kLimit) / 16);  // a small body that expands a lot
    auto refused = DecodeContent(encoding, bomb, kLimit, log::Default());
    ASSERT_FALSE(refused);
    // The cause stays recognisable beneath the codec's own message, so callers can test for it
    // without comparing text.
    EXPECT_TRUE(Is(refused.error(), ErrResponseTooLarge()));
    // Error messages name the decoder and not the header value: "deflate" reports as "flate" and
    // "br" as "brotli".
    const std::string codec = encoding == "deflate" ? "flate" : encoding == "br" ? "brotli" : "gzip";
    EXPECT_EQ(refused.error().Message(), codec +
                                             ": the decoded body is larger than the response limit of 1048576 "
                                             "bytes: http: response body too large");

    // Exactly at the limit is still an answer.
    auto fits = DecodeContent(encoding, encoded(blanks.substr(0, kLimit), encoding), kLimit, log::Default());
    // The limit is inclusive: 1048576 decoded bytes pass.
    ASSERT_TRUE(fits) << fits.error().Message();
    EXPECT_EQ(fits->size(), static_cast<size_t>(kLimit));
  }
}

}  // namespace
}  // namespace kv::sdk::httpclient
