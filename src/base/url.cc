/*
 * Takes URLs apart, writes them back as text, and cleans slash-separated paths, leaving percent
 * escapes undecoded throughout. ParseURL cuts the text in a fixed order, fragment, scheme, query,
 * then authority, and what remains is the path; each cut relies on the ones before it. URL::String
 * joins the parts again with their separators. AuthorityEnd and SplitURLHead find the same
 * boundaries on raw text, and URLRestParses checks what follows the authority without building a
 * URL. CleanPath and JoinPath share one routine that rewrites a string in place.
 */
#include "base/url.h"

#include <algorithm>

#include "base/byte_words.h"
#include "base/format.h"

namespace kv::base {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error parseError(std::string_view raw, std::string_view reason) {
  return Error::New("parse " + Quote(raw) + ": " + std::string(reason));
}

// ":" followed by digits, or empty.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Bytes a host name may hold as they are (besides letters and digits).
bool hostByteAllowed(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(c) != std::string_view::npos;
}

// Checks percent escapes: every '%' is followed by two hex digits.
bool validEscapes(std::string_view s, std::string* bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fails when fewer than two bytes follow the '%': in "%4" at index 0, i + 2 equals the size 2.
    // The text reported is then shorter than three bytes.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
    i += 2;
  }
  return true;
}

Result<std::string> parseHost(std::string_view raw, std::string_view host) {
  // A bracketed host holds colons of its own, so the port is looked for only after the last ']':
  // "[::1]:80" leaves ":80".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(parseError(raw, "missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) {
      return Fail(parseError(raw, "invalid port " + Quote(port) + " after host"));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) {
      return Fail(parseError(raw, "invalid port " + Quote(port) + " after host"));
    }
  }
  for (char c : host) {
    if (!hostByteAllowed(c)) {
      return Fail(parseError(raw, "invalid character " + Quote(std::string_view(&c, 1)) + " in host name"));
    }
  }
  std::string bad;
  if (!validEscapes(host, &bad)) return Fail(parseError(raw, "invalid URL escape " + Quote(bad)));
  return std::string(host);
}

// Splits "host:port" at a valid trailing port; brackets are removed.
std::pair<std::string, std::string> splitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  // In "[::1]" the last colon starts ":1]", which is no valid port, so nothing is split off and
  // only the brackets go. "[::1]:8080" gives "::1" and "8080"; "h:" gives an empty port.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos &&
                                      validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string URL::Hostname() const { return splitHostPort(host).first; }
std::string URL::Port() const { return splitHostPort(host).second; }

std::string URL::String() const {
  std::string out;
  // Every part and its separators: one allocation for the whole text.
  out.reserve(scheme.size() + opaque.size() + user_info.size() + host.size() + path.size() + raw_query.size() +
              fragment.size() + 8);
  if (!scheme.empty()) out.append(scheme).append(":");
  if (!opaque.empty()) {
    out.append(opaque);
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out.append("//");
      if (has_user) out.append(user_info).append("@");
      out.append(host);
    }
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!path.empty() && path[0] != '/' && !host.empty()) out.append("/");
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme: prefix it with "./".
      size_t colon = path.find(':');
      // Only a colon before the first slash matters: "a:b" becomes "./a:b", while "a/b:c" stays as
      // it is.
      if (colon != std::string::npos && path.substr(0, colon).find('/') == std::string::npos) {
        out.append("./");
      }
    }
    out.append(path);
  }
  // force_query keeps a bare "?" whose query is empty, so "/a?" is written back as it was read.
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(fragment);
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a '?' or ':' after the '#' is never taken for a query or a
  // scheme.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Runs over raw, not rest, so the fragment already cut off is checked too.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(parseError(raw, "net/url: invalid control character in URL"));
    }
  }
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme. "1a:b" therefore has none and is refused further
      // down for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(parseError(raw, "missing protocol scheme"));
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Tells "/a?" from "/a", which both leave raw_query empty.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // With a scheme but no slash after it, the rest is kept whole: "mailto:a@b" has opaque "a@b"
      // and no host or path. Its escapes are not checked.
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the user part: "a@b@h" gives user "a@b" and host "h". has_user is set even
    // when that part is empty, so that String writes the '@' again.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(raw, authority);
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
  }
  std::string bad;
  if (!validEscapes(rest, &bad)) return Fail(parseError(raw, "invalid URL escape " + Quote(bad)));
  u.path = std::string(rest);
  return u;
}

size_t AuthorityEnd(std::string_view url, size_t from) {
  // A `from` past the end is clamped, so the result is never beyond url.size().
  size_t i = std::min(from, url.size());
  while (i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#') ++i;
  return i;
}

std::optional<URLHead> SplitURLHead(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && isAlpha(raw[i])) ++i;
  if (i == 0 || raw.substr(i, 3) != "://") return std::nullopt;
  const size_t end = AuthorityEnd(raw, i + 3);
  return URLHead{raw.substr(0, end), raw.substr(end)};
}

// Applies ParseURL's tests for this stretch: control bytes are refused anywhere, bad escapes only
// in the path. "/%zz" fails and "/?a=%zz" passes.
bool URLRestParses(std::string_view rest) {
  using namespace words;
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  const size_t n = rest.size();
  size_t i = 0;
  // The path, up to the query or the fragment: no control byte, and two hex
  // digits after every '%'. Words without '%', '?', '#' or a control byte
  // pass whole.
  while (i < n) {
    if (i + 8 <= n) {
      const uint64_t w = Load(rest.data() + i);
      if (!(AnyByteIs(w, '%') | AnyByteIs(w, '?') | AnyByteIs(w, '#') | AnyByteBelow(w, 0x20) | AnyByteIs(w, 0x7f))) {
        i += 8;
        continue;
      }
    }
    // A flagged word decides nothing by itself. The byte at i is judged here, then a whole word is
    // tried again from the next position.
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '?' || c == '#') break;
    if (control(c)) return false;
    if (c == '%') {
      // Hex digits are neither '?' nor '#': both lie inside the path.
      if (i + 2 >= n || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) return false;
      i += 3;
      continue;
    }
    ++i;
  }
  // The query and the fragment: no control byte.
  while (i < n) {
    if (i + 8 <= n && !(AnyByteBelow(Load(rest.data() + i), 0x20) | AnyByteIs(Load(rest.data() + i), 0x7f))) {
      i += 8;
      continue;
    }
    if (control(static_cast<unsigned char>(rest[i]))) return false;
    ++i;
  }
  return true;
}

namespace {

// Cleans the path in `s` where it stands. What is written is never longer
// than what has been read, so it goes over bytes already read, and a path
// costs no buffer beyond its own. `floor` is where ".." can no longer
// remove a segment: after the root, or after the leading ".." of a
// relative path.
void cleanInPlace(std::string& s) {
  const size_t n = s.size();
  if (n == 0) {
    s = ".";
    return;
  }
  char* p = s.data();
  const bool rooted = p[0] == '/';
  const size_t start = rooted ? 1 : 0;
  // r reads and w writes. Segments are stored without a trailing slash, and the separator is added
  // only before the next one.
  size_t w = start, r = start, floor = start;
  while (r < n) {
    if (p[r] == '/') {
      // An empty segment or a "." is skipped by moving r alone. Once the "." test has failed on a
      // '.', r + 1 is below n, so the ".." test reads inside the string.
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (w > floor) {
        // Drops the last segment with the slash before it: for "a/b/.." w goes from 3 to 1,
        // leaving "a".
        --w;
        while (w > floor && p[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) p[w++] = '/';
        p[w++] = '.';
        p[w++] = '.';
        floor = w;
      }
    } else {
      if (w != start) p[w++] = '/';
      while (r < n && p[r] != '/') p[w++] = p[r++];
    }
  }
  s.resize(w);
  // Only a relative path can end up empty, as "a/.." does; a rooted one keeps at least its "/".
  if (w == 0) s = ".";
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::string out(p);
  cleanInPlace(out);
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, where cleaning would have given ".".
  if (a.empty() && b.empty()) return "";
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a);
  // A doubled slash does no harm, since cleaning merges it: "a/" and "/b" give "a/b". A ".." in b
  // can remove segments of a: "a" and "../b" give "b".
  if (!a.empty() && !b.empty()) joined.push_back('/');
  joined.append(b);
  cleanInPlace(joined);
  return joined;
}

std::string_view TrimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace kv::base
