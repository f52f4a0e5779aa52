/*
 * Converts the 12-byte frame header between its struct and its big-endian bytes, with the fields
 * in the same order both ways. Version, type and length are passed on unchecked, for the caller to
 * judge.
 */
#include "sdk/mux/frame.h"

namespace kv::sdk::mux {

namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

uint32_t get(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // bytes; 0x01, 0x02 give 258.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

void AppendHeader(std::string& out, const FrameHeader& h) {
  out.push_back(static_cast<char>(h.version));
  out.push_back(static_cast<char>(h.type));
  put16(out, h.flags);
  put32(out, h.stream_id);
  put32(out, h.length);
}

std::optional<FrameHeader> DecodeHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  FrameHeader h;
  h.version = static_cast<uint8_t>(bytes[0]);
  h.type = static_cast<FrameType>(static_cast<uint8_t>(bytes[1]));
  h.flags = static_cast<uint16_t>(get(bytes, 2, 2));
  h.stream_id = get(bytes, 4, 4);
  h.length = get(bytes, 8, 4);
  return h;
}

}  // namespace kv::sdk::mux
