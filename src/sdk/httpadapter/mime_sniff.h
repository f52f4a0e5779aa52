#pragma once
// Content sniffing after the WHATWG MIME Sniffing standard: the rules for
// identifying a resource whose MIME type is unknown, looking at its first
// bytes (the resource header) only.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv::sdk::httpadapter {

// How many leading bytes the sniffer looks at.
inline constexpr size_t kSniffLen = 512;

// The MIME type essence the standard computes ("text/html", "image/png",
// "application/octet-stream", ...). With `sniff_scriptable` false, the
// scriptable types (HTML, XML, PDF) are never the answer.
std::string IdentifyUnknownMIMEType(std::string_view header, bool sniff_scriptable = true);

// A Content-Type header value for a body that starts with `data`: the
// identified type, with the character set added for the text types
// (UTF-8 unless a byte order mark says otherwise).
std::string DetectContentType(std::string_view data);

// The single steps, usable on their own; each returns "" when nothing matches.
std::string MatchImageTypePattern(std::string_view header);
std::string MatchAudioOrVideoTypePattern(std::string_view header);
std::string MatchFontTypePattern(std::string_view header);
std::string MatchArchiveTypePattern(std::string_view header);
bool MatchesMP4Signature(std::string_view header);
bool MatchesWebMSignature(std::string_view header);
bool MatchesMP3WithoutID3Signature(std::string_view header);
bool ContainsBinaryDataBytes(std::string_view header);

}  // namespace kv::sdk::httpadapter
