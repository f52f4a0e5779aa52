#include "sdk/httpadapter/mime_sniff.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdint>

namespace kv::sdk::httpadapter {
namespace {

using namespace std::string_view_literals;

bool isWhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isTagTerminatingByte(unsigned char c) { return c == 0x20 || c == 0x3E; }

// The pattern matching algorithm: after skipping the ignored leading bytes,
// every input byte ANDed with the mask byte must equal the pattern byte.
// Returns the offset just past the match, or npos.
size_t matchPattern(std::string_view input, std::string_view pattern, std::string_view mask, bool skip_ws) {
  if (input.size() < pattern.size()) return std::string_view::npos;
  size_t s = 0;
  if (skip_ws) {
    while (s < input.size() && isWhitespaceByte(static_cast<unsigned char>(input[s]))) ++s;
  }
  for (size_t p = 0; p < pattern.size(); ++p, ++s) {
    if (s >= input.size()) return std::string_view::npos;
    const auto masked = static_cast<unsigned char>(input[s]) & static_cast<unsigned char>(mask[p]);
    if (masked != static_cast<unsigned char>(pattern[p])) return std::string_view::npos;
  }
  return s;
}

bool matchExact(std::string_view input, std::string_view pattern) { return input.starts_with(pattern); }

struct MaskedRow {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

struct ExactRow {
  std::string_view pattern;
  std::string_view type;
};

// Rows whose patterns are plain prefixes (mask of all FF, nothing ignored).
std::string_view firstExact(std::string_view input, std::initializer_list<ExactRow> rows) {
  for (const auto& r : rows) {
    if (matchExact(input, r.pattern)) return r.type;
  }
  return {};
}

std::string_view firstMasked(std::string_view input, std::initializer_list<MaskedRow> rows) {
  for (const auto& r : rows) {
    if (matchPattern(input, r.pattern, r.mask, false) != std::string_view::npos) return r.type;
  }
  return {};
}

// HTML patterns: ASCII letters compare without case (mask DF), leading
// whitespace is ignored, and a tag-terminating byte must follow.
bool matchHTML(std::string_view input, std::string_view tag) {
  std::string mask(tag.size(), '\xFF');
  for (size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] >= 'A' && tag[i] <= 'Z') mask[i] = '\xDF';
  }
  const size_t end = matchPattern(input, tag, mask, true);
  return end != std::string_view::npos && end < input.size() &&
         isTagTerminatingByte(static_cast<unsigned char>(input[end]));
}

std::string_view matchScriptable(std::string_view input) {
  static constexpr std::array<std::string_view, 17> kHTMLTags = {
      "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,    "<DIV"sv, "<FONT"sv, "<TABLE"sv,
      "<A"sv,             "<STYLE"sv, "<TITLE"sv, "<B"sv,    "<BODY"sv,   "<BR"sv, "<P"sv, "<!--"sv,
  };
  for (std::string_view tag : kHTMLTags) {
    if (matchHTML(input, tag)) return "text/html";
  }
  if (matchPattern(input, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true) != std::string_view::npos) return "text/xml";
  if (matchExact(input, "%PDF-"sv)) return "application/pdf";
  return {};
}

// Reads `n` bytes at `at` as a big-endian number; the caller checks bounds.
uint32_t readBE32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Size in bytes of the EBML variable-length integer starting at `offset`:
// one plus the count of leading zero bits of its first byte, at most 8.
size_t vintSize(std::string_view s, size_t offset) {
  unsigned mask = 0x80;
  size_t size = 1;
  while (size < 8 && (byteAt(s, offset) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// Skips zero padding from `offset`, then looks for `pattern` before `end`.
bool matchPaddedSequence(std::string_view s, std::string_view pattern, size_t offset, size_t end) {
  size_t i = offset;
  while (i < end && s[i] == '\0') ++i;
  if (i + pattern.size() > end) return false;
  return s.substr(i, pattern.size()) == pattern;
}

// MPEG audio frame header fields, as far as the sniffer needs them.
struct Mp3Frame {
  int version;   // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  uint32_t bitrate;
  uint32_t sample_rate;
  bool pad;
};

// A frame header at `s`: frame sync, Layer III, a usable bit rate and sample rate.
bool matchMp3Header(std::string_view seq, size_t s) {
  if (seq.size() < s + 4) return false;
  if (byteAt(seq, s) != 0xFF || (byteAt(seq, s + 1) & 0xE0) != 0xE0) return false;
  const int layer = (byteAt(seq, s + 1) & 0x06) >> 1;
  // Layer bits 01 stand for Layer III, the only layer that is MP3.
  if (layer != 1) return false;
  const int version = (byteAt(seq, s + 1) & 0x18) >> 3;
  if (version == 1) return false;  // reserved
  const int bitrate_index = (byteAt(seq, s + 2) & 0xF0) >> 4;
  if (bitrate_index == 15) return false;
  const int sample_rate_index = (byteAt(seq, s + 2) & 0x0C) >> 2;
  if (sample_rate_index == 3) return false;
  return true;
}

Mp3Frame parseMp3Frame(std::string_view seq, size_t s) {
  static constexpr uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                             112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMpeg2Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                             64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};
  Mp3Frame f{};
  f.version = (byteAt(seq, s + 1) & 0x18) >> 3;
  const int bitrate_index = (byteAt(seq, s + 2) & 0xF0) >> 4;
  f.bitrate = f.version == 3 ? kMpeg1Rates[bitrate_index] : kMpeg2Rates[bitrate_index];
  const int sample_rate_index = (byteAt(seq, s + 2) & 0x0C) >> 2;
  // MPEG-2 halves the MPEG-1 sample rates, MPEG-2.5 quarters them.
  f.sample_rate = kSampleRates[sample_rate_index] >> (f.version == 3 ? 0 : f.version == 2 ? 1 : 2);
  f.pad = (byteAt(seq, s + 2) & 0x02) != 0;
  return f;
}

size_t mp3FrameSize(const Mp3Frame& f) {
  const uint32_t scale = f.version == 3 ? 144 : 72;
  size_t size = static_cast<size_t>(f.bitrate) * scale / f.sample_rate;
  if (f.pad) ++size;
  return size;
}

}  // namespace

bool MatchesMP4Signature(std::string_view seq) {
  if (seq.size() < 12) return false;
  const uint32_t box_size = readBE32(seq, 0);
  if (seq.size() < box_size || box_size % 4 != 0) return false;
  if (seq.substr(4, 4) != "ftyp"sv) return false;
  if (seq.substr(8, 3) == "mp4"sv) return true;  // major brand
  // The compatible brands follow the minor version.
  for (size_t read = 16; read < box_size; read += 4) {
    if (seq.substr(read, 3) == "mp4"sv) return true;
  }
  return false;
}

bool MatchesWebMSignature(std::string_view seq) {
  const size_t length = seq.size();
  if (length < 4) return false;
  if (seq.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;  // EBML header
  size_t iter = 4;
  while (iter < length && iter < 38) {
    // The DocType element (ID 0x4282) whose value is "webm".
    if (iter + 1 < length && byteAt(seq, iter) == 0x42 && byteAt(seq, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= length) return false;
      iter += vintSize(seq, iter);
      if (iter >= length - 4) return false;
      if (matchPaddedSequence(seq, "webm"sv, iter, length)) return true;
    }
    ++iter;
  }
  return false;
}

bool MatchesMP3WithoutID3Signature(std::string_view seq) {
  size_t s = 0;
  if (!matchMp3Header(seq, s)) return false;
  const Mp3Frame frame = parseMp3Frame(seq, s);
  const size_t skipped = mp3FrameSize(frame);
  if (skipped < 4 || skipped > seq.size() - s) return false;
  s += skipped;
  // A second frame header right after the first makes it MP3.
  return matchMp3Header(seq, s);
}

std::string MatchImageTypePattern(std::string_view header) {
  std::string_view t = firstExact(header, {
                                              {"\x00\x00\x01\x00"sv, "image/x-icon"},
                                              {"\x00\x00\x02\x00"sv, "image/x-icon"},
                                              {"BM"sv, "image/bmp"},
                                              {"GIF87a"sv, "image/gif"},
                                              {"GIF89a"sv, "image/gif"},
                                          });
  if (t.empty()) {
    t = firstMasked(header, {{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                              "image/webp"}});
  }
  if (t.empty()) {
    t = firstExact(header, {
                               {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
                               {"\xFF\xD8\xFF"sv, "image/jpeg"},
                           });
  }
  return std::string(t);
}

std::string MatchAudioOrVideoTypePattern(std::string_view header) {
  constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  std::string_view t = firstMasked(header, {
                                               {"FORM\x00\x00\x00\x00" "AIFF"sv, kRiffMask, "audio/aiff"},
                                               {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
                                               {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
                                               {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                                "audio/midi"},
                                               {"RIFF\x00\x00\x00\x00" "AVI "sv, kRiffMask, "video/avi"},
                                               {"RIFF\x00\x00\x00\x00" "WAVE"sv, kRiffMask, "audio/wave"},
                                           });
  if (!t.empty()) return std::string(t);
  if (MatchesMP4Signature(header)) return "video/mp4";
  if (MatchesWebMSignature(header)) return "video/webm";
  if (MatchesMP3WithoutID3Signature(header)) return "audio/mpeg";
  return {};
}

std::string MatchFontTypePattern(std::string_view header) {
  // Embedded OpenType: 34 bytes of anything, then "LP".
  static const std::string kEOTPattern = std::string(34, '\0') + "LP";
  static const std::string kEOTMask = std::string(34, '\0') + "\xFF\xFF";
  std::string_view t = firstMasked(header, {{kEOTPattern, kEOTMask, "application/vnd.ms-fontobject"}});
  if (t.empty()) {
    t = firstExact(header, {
                               {"\x00\x01\x00\x00"sv, "font/ttf"},
                               {"OTTO"sv, "font/otf"},
                               {"ttcf"sv, "font/collection"},
                               {"wOFF"sv, "font/woff"},
                               {"wOF2"sv, "font/woff2"},
                           });
  }
  return std::string(t);
}

std::string MatchArchiveTypePattern(std::string_view header) {
  return std::string(firstExact(header, {
                                            {"\x1F\x8B\x08"sv, "application/x-gzip"},
                                            {"PK\x03\x04"sv, "application/zip"},
                                            // RAR's own signatures (v1.5 to 4.x, and 5.0); the "Rar "
                                            // with a blank sometimes quoted for it matches no real file.
                                            {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
                                            {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
                                        }));
}

bool ContainsBinaryDataBytes(std::string_view header) {
  for (char ch : header) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

std::string IdentifyUnknownMIMEType(std::string_view header, bool sniff_scriptable) {
  if (header.size() > kSniffLen) header = header.substr(0, kSniffLen);
  if (sniff_scriptable) {
    if (auto t = matchScriptable(header); !t.empty()) return std::string(t);
  }
  std::string_view t = firstMasked(header, {
                                               {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                                "application/postscript"},
                                               // Byte order marks: UTF-16BE, UTF-16LE, UTF-8.
                                               {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
                                               {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
                                               {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},
                                           });
  if (!t.empty()) return std::string(t);
  if (auto m = MatchImageTypePattern(header); !m.empty()) return m;
  if (auto m = MatchAudioOrVideoTypePattern(header); !m.empty()) return m;
  // Resource answers have no font context to tell fonts apart later, so
  // fonts are recognised here rather than left as binary data.
  if (auto m = MatchFontTypePattern(header); !m.empty()) return m;
  if (auto m = MatchArchiveTypePattern(header); !m.empty()) return m;
  if (!ContainsBinaryDataBytes(header)) return "text/plain";
  return "application/octet-stream";
}

std::string DetectContentType(std::string_view data) {
  const std::string_view header = data.substr(0, std::min(data.size(), kSniffLen));
  std::string type = IdentifyUnknownMIMEType(header, true);
  if (type == "text/plain") {
    if (header.size() >= 4 && header.starts_with("\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
    if (header.size() >= 4 && header.starts_with("\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
    return "text/plain; charset=utf-8";
  }
  if (type == "text/html" || type == "text/xml") return type + "; charset=utf-8";
  return type;
}

}  // namespace kv::sdk::httpadapter
