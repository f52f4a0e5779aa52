/*
 * Checks content type detection from leading bytes, mainly through tables that pair sample data
 * with the expected type. Small builders make the MP4 and MP3 samples, whose recognition depends
 * on lengths and offsets as well as on fixed signatures. Further tests cover the 512-byte limit,
 * the switch for scriptable types, and the header form, which adds a charset to text types.
 */
#include "sdk/httpadapter/mime_sniff.h"

#include <gtest/gtest.h>

namespace kv::sdk::httpadapter {
namespace {

using namespace std::string_literals;

// Fills the first frame with zeros up to first_size, so the second header starts at exactly that
// offset. The matcher computes where the next frame should begin, and a difference of one byte
// must make it fail.
std::string mp3Frames(std::string first_header, size_t first_size, std::string second_header) {
  std::string s = first_header;
  s.resize(first_size, '\0');
  return s + second_header;
}

// Prefixes the box with its big-endian length, which includes the four length bytes themselves.
// The 16-byte "ftypmp42" sample thus gets 20, stored as 00 00 00 14.
std::string mp4(std::string box) {
  const uint32_t n = static_cast<uint32_t>(box.size() + 4);
  std::string size{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return size + box;
}

struct Case {
  const char* name;
  std::string data;
  std::string want;
};

// Near misses sit beside the matches: a tag needs a blank or ">" after it, leading blanks are
// allowed for HTML and XML but not for PDF, and ftyp boxes with a bad length are refused. For MP3,
// 128 kbit/s at 44.1 kHz gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding. A second
// header at 416 is therefore misplaced.
TEST(MimeSniff, IdentifiesTheStandardSignatures) {
  const std::string webm_head = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s;
  // Samples with zero bytes need the s suffix; without it the string would end at the first zero.
  // Some literals are split, as before "AIFF", because a hex escape takes in all following hex
  // digits and would swallow the A.
  const Case cases[] = {
      // Scriptable types.
      {"doctype", "<!DOCTYPE html><html></html>", "text/html"},
      {"html tag with blanks before", "\n\t  <HtMl>hello", "text/html"},
      {"head tag", "<head>", "text/html"},
      {"script", "<script src=x>", "text/html"},
      {"iframe", "<IFRAME>", "text/html"},
      {"h1", "<h1>Title</h1>", "text/html"},
      {"div", "<div class=a>", "text/html"},
      {"font", "<font face=x>", "text/html"},
      {"table", "<table>", "text/html"},
      {"anchor", "<a href=x>", "text/html"},
      {"style", "<style>", "text/html"},
      {"title", "<title>", "text/html"},
      {"bold", "<b>x</b>", "text/html"},
      {"body", "<BODY>", "text/html"},
      {"br", "<br >", "text/html"},
      {"paragraph", "<p>", "text/html"},
      {"comment", "<!-- note -->", "text/html"},
      {"tag without terminating byte", "<htmlx>", "text/plain"},
      {"tag at the very end", "<html", "text/plain"},
      {"tag after text", "x<html>", "text/plain"},
      {"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", "text/plain"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
      {"pdf after blank", " %PDF-1.7", "text/plain"},
      // Not scriptable.
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h\x00i"s, "text/plain"},
      {"utf-16le bom", "\xFF\xFEh\x00i\x00"s, "text/plain"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain"},
      // Images.
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3A\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"aiff", "FORM\x00\x00\x10\x00" "AIFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg with wrong version byte", "OggS\x01\x02"s, "application/octet-stream"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", mp4("ftypmp42\x00\x00\x00\x00isom"s), "video/mp4"},
      {"mp4 compatible brand", mp4("ftypisom\x00\x00\x02\x00iso2mp41"s), "video/mp4"},
      {"ftyp without mp4 brand", mp4("ftypqt  \x00\x00\x02\x00qt  "s), "application/octet-stream"},
      {"ftyp box size not a multiple of four", "\x00\x00\x00\x15" "ftypmp42\x00\x00\x00\x00isomX"s,
       "application/octet-stream"},
      {"ftyp box longer than the data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s, "application/octet-stream"},
      {"webm", webm_head + "\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
      {"webm with padded doctype", webm_head + "\x42\x82\x86\x00\x00webm\x42\x87"s, "video/webm"},
      {"matroska", webm_head + "\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
      {"mpeg-1 layer iii frames", mp3Frames("\xFF\xFB\x90\x00"s, 417, "\xFF\xFB\x90\x00"s), "audio/mpeg"},
      {"mpeg-1 padded frame", mp3Frames("\xFF\xFB\x92\x00"s, 418, "\xFF\xFB\x90\x00"s), "audio/mpeg"},
      {"mpeg-2 layer iii frames", mp3Frames("\xFF\xF3\x80\x00"s, 208, "\xFF\xF3\x80\x00"s), "audio/mpeg"},
      {"one mp3 frame only", mp3Frames("\xFF\xFB\x90\x00"s, 417, "\x00\x00\x00\x00"s), "application/octet-stream"},
      {"second frame misplaced", mp3Frames("\xFF\xFB\x90\x00"s, 416, "\xFF\xFB\x90\x00"s),
       "application/octet-stream"},
      {"layer ii is not mp3", mp3Frames("\xFF\xFD\x90\x00"s, 417, "\xFF\xFD\x90\x00"s), "application/octet-stream"},
      {"free bit rate", mp3Frames("\xFF\xFB\x00\x00"s, 4, "\xFF\xFB\x00\x00"s), "application/octet-stream"},
      // Fonts.
      {"embedded opentype", std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"truetype", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      // Archives.
      {"gzip", "\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      // Text and binary.
      {"json", R"({"status":"ok","items":[1,2,3]})", "text/plain"},
      {"empty", "", "text/plain"},
      {"escape and form feed are text", "a\x1B[0m\x0C", "text/plain"},
      {"nul byte", "abc\x00"s, "application/octet-stream"},
      {"vertical tab", "a\x0B", "application/octet-stream"},
      {"control byte 0x1c", "a\x1C", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The case name labels a failure, as many samples are unprintable.
    EXPECT_EQ(IdentifyUnknownMIMEType(c.data), c.want) << c.name;
  }
}

// The limit is tested from both sides: a zero byte at index 512 is ignored, while one at index 511
// is the last byte read and makes the data binary.
TEST(MimeSniff, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  EXPECT_EQ(IdentifyUnknownMIMEType(text + std::string(1, '\0')), "text/plain");
  EXPECT_EQ(IdentifyUnknownMIMEType(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
  // An MP3 whose second frame header starts past the sniffed bytes is not recognised.
  const std::string frames = mp3Frames("\xFF\xFB\xA0\x00"s, 522, "\xFF\xFB\xA0\x00"s);
  // Called directly, the matcher sees the full data and accepts it. The full detection cuts the
  // data first, so it finds no second header and the zero bytes make it binary.
  EXPECT_TRUE(MatchesMP3WithoutID3Signature(frames));
  EXPECT_EQ(IdentifyUnknownMIMEType(frames), "application/octet-stream");
}

// With false, HTML, XML and PDF samples fall through to plain text and are not rejected.
// PostScript is outside the scriptable group and keeps its type.
TEST(MimeSniff, ScriptableTypesOnlyWhenAllowed) {
  EXPECT_EQ(IdentifyUnknownMIMEType("<html>", false), "text/plain");
  EXPECT_EQ(IdentifyUnknownMIMEType("<?xml ?>", false), "text/plain");
  EXPECT_EQ(IdentifyUnknownMIMEType("%PDF-1.4", false), "text/plain");
  EXPECT_EQ(IdentifyUnknownMIMEType("%!PS-Adobe-2.0", false), "application/postscript");
}

// Only text types carry a charset. A UTF-16 byte order mark selects the matching charset, and
// other text gets utf-8. Type identification alone reports both as text/plain, so the mark has to
// be considered separately for the header.
TEST(MimeSniff, ContentTypeHeaderCarriesTheCharset) {
  const Case cases[] = {
      {"json", R"({"a":1})", "text/plain; charset=utf-8"},
      {"html", "<p>x</p>", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
      {"binary", "\x00\x01"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kv::sdk::httpadapter
