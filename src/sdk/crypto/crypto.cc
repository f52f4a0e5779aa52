/*
 * Computes digests and random bytes through OpenSSL, and does Base64 itself. The public Base64
 * functions only choose an alphabet and padding for one shared encoder and one shared decoder.
 * Digests are raw bytes in a std::string and may contain NUL; Sha256Hex makes them printable.
 */
#include "sdk/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "base/format.h"

namespace kv::sdk::crypto {

namespace {

// A character's position is its six-bit value; the two alphabets differ only in their last two
// characters.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the casts, a byte of 0x80 or more would be sign-extended where char is signed and
    // would spoil the bits above it.
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing low bytes count as zero. One leftover byte gives two characters and two give three:
    // "M" becomes "TQ==", "Ma" becomes "TWE=".
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> map;
  map.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) map[uint8_t(alphabet[i])] = static_cast<int>(i);
  // Line breaks are allowed anywhere, as in MIME and PEM bodies.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  text = clean;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character holds six bits, too few for a byte; remainders of two and three
  // characters carry one and two bytes.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = map[uint8_t(text[i])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Bits already written stay in acc until they are shifted out; the 0xff mask hides them. Up to
    // four bits left over at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace

std::string Sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string Sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string Sha256Hex(std::string_view data) { return base::Hex(Sha256(data)); }

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data, bool pad) { return encode(data, kURL, pad); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // For n == 0 the generator is not called and the result is an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("failed to read from the random source");
  }
  return out;
}

}  // namespace kv::sdk::crypto
