#pragma once
// Small cryptographic and encoding helpers on OpenSSL: digests, Base64 in
// both alphabets, and bytes from the system's cryptographic random source.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::sdk::crypto {

// Raw digests.
std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// URL-safe alphabet; `pad` adds the trailing '=' characters.
std::string Base64URLEncode(std::string_view data, bool pad = false);
// Decoding accepts the alphabet named by the function, with or without
// padding, and fails on any other character.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);

// `n` bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace kv::sdk::crypto
