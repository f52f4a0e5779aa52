/*
 * Checks URL parsing and writing, path cleaning and joining, and the escaping of queries and
 * paths. Fixed tables state the expected text for chosen inputs. Broader tests compare the
 * functions with slow, plain models written here, or with each other, over generated inputs: every
 * short path over a small alphabet, every byte value, and bad bytes at successive offsets. A
 * change to an escaping or cleaning rule therefore has to be made in both the tables and the
 * models.
 */
#include "base/url.h"
#include "base/url_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kv::base {
namespace {

TEST(URL, ParsesPartsAndWritesBack) {
  struct Case {
    std::string in, scheme, host, hostname, port, path, query, fragment, opaque;
  };
  // The host keeps its case and its port, while Hostname drops the port and the brackets of an
  // IPv6 address. User info stays out of the host. Without a scheme, "management.azure.com" is all
  // path, and a scheme without a slash after it puts the rest in opaque.
  const Case cases[] = {
      {"https://management.azure.com/", "https", "management.azure.com", "management.azure.com", "", "/", "", "", ""},
      {"HTTPS://Host.Example:8443/a/b?x=1&y#frag", "https", "Host.Example:8443", "Host.Example", "8443", "/a/b",
       "x=1&y", "frag", ""},
      {"http://[::1]:80/p", "http", "[::1]:80", "::1", "80", "/p", "", "", ""},
      {"http://user:pw@127.0.0.1", "http", "127.0.0.1", "127.0.0.1", "", "", "", "", ""},
      {"management.azure.com", "", "", "", "", "management.azure.com", "", "", ""},
      {"/relative/path", "", "", "", "", "/relative/path", "", "", ""},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "someone@example.com"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
  }
  // Writing back keeps the text, apart from the scheme's case.
  for (std::string in : {"https://management.azure.com/", "http://[::1]:80/p", "http://user:pw@127.0.0.1",
                         "/relative/path", "https://h/a?", "mailto:someone@example.com"}) {
    EXPECT_EQ(ParseURL(in)->String(), in);
  }
  EXPECT_EQ(ParseURL("HTTPS://h/x?q#f")->String(), "https://h/x?q#f");
}

TEST(URL, RejectsMalformedText) {
  // An empty second string marks input that must parse. "1a:b" fails on its path because a scheme
  // can't start with a digit, which leaves the colon in the first segment. Messages quote the
  // input with control characters escaped, so a newline shows as \n.
  const std::pair<std::string, std::string> cases[] = {
      {"://host/", "parse \"://host/\": missing protocol scheme"},
      {"https://host:abc/", "parse \"https://host:abc/\": invalid port \":abc\" after host"},
      {"https://ho st/", "parse \"https://ho st/\": invalid character \" \" in host name"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/%4", "parse \"https://h/%4\": invalid URL escape \"%4\""},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
      {"a:b/c:d", ""},  // a scheme with an opaque part: valid
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"https://h/\n", "parse \"https://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    if (want.empty()) {
      EXPECT_TRUE(u.has_value()) << in;
    } else {
      ASSERT_FALSE(u.has_value()) << in;
      EXPECT_EQ(u.error().Message(), want);
    }
  }
}

// A URL whose rest passes URLRestParses parses as its head does: checked
// against ParseURL itself over every pairing of heads and rests, with the
// bad byte of a rest at each place of an eight-byte step.
TEST(URL, HeadAndRestParseAsTheWholeURL) {
  // Some heads are malformed on purpose, so the comparison below also covers a good rest behind a
  // bad head. The literal with \x01 is split because the b after it would otherwise be read as
  // another hex digit.
  const std::vector<std::string> heads = {
      "https://management.azure.com", "https://user:pw@host.example:8443", "http://[::1]:80",
      "HTTPS://Mixed.Case.Host",      "https://host:bad",                  "https://ho st",
      "https://h%zz",                 "https://",                          std::string("https://a\x01" "b"),
      "https://h%41",
  };
  std::vector<std::string> rests = {
      "", "/", "/p", "/p%20q", "/p%zz", "/p%2", "/%", "?q=%zz", "#f%zz", "/p?q#f", "/p#%zz?x",
      "?%", "/a?b%zz#c", "/subscriptions/s/providers/microsoft.insights/metrics?api-version=2021-05-01",
  };
  for (const char bad : {'\x01', '\x1f', '\x7f', '\n'}) {
    // Offsets 1 to 17 pass through two full steps of eight and into a third; offset 0 holds the
    // slash.
    for (size_t at = 1; at < 18; ++at) {
      std::string path = "/" + std::string(20, 'a');
      path[at] = bad;
      rests.push_back(path);
      // Swapping the first character for "?" or "#" keeps the bad byte at the same offset, now in
      // a query or a fragment.
      rests.push_back("?" + path.substr(1));
      rests.push_back("#" + path.substr(1));
    }
  }
  // Only "%41" is a whole escape. In "%?1" and "%4#" a delimiter cuts the escape short. Inserted
  // at 7, "%41" has its percent sign in the first eight bytes of the rest and its digits in the
  // next eight.
  for (const char* escape : {"%41", "%4g", "%4", "%", "%?1", "%4#"}) {
    for (size_t at = 1; at < 18; ++at) {
      std::string path = "/" + std::string(20, 'a');
      path.insert(at, escape);
      rests.push_back(path);
      rests.push_back("?" + path.substr(1));
    }
  }
  rests.push_back("/" + std::string(20, 'a') + "\x80\xff");  // high bytes are allowed
  for (const auto& head : heads) {
    const auto head_parsed = ParseURL(head);
    for (const auto& rest : rests) {
      const std::string raw = head + rest;
      const auto split = SplitURLHead(raw);
      ASSERT_TRUE(split) << raw;
      EXPECT_EQ(split->head, head) << raw;
      EXPECT_EQ(split->rest, rest) << raw;
      const auto parsed = ParseURL(raw);
      ASSERT_EQ(parsed.has_value(), head_parsed.has_value() && URLRestParses(rest)) << testing::PrintToString(raw);
      // From here on parsed holds a value, and the equality just asserted means head_parsed does
      // too, so both can be dereferenced.
      if (!parsed) continue;
      EXPECT_EQ(parsed->scheme, head_parsed->scheme) << raw;
      EXPECT_EQ(parsed->host, head_parsed->host) << raw;
      EXPECT_EQ(parsed->user_info, head_parsed->user_info) << raw;
      EXPECT_EQ(parsed->opaque, head_parsed->opaque) << raw;
    }
  }
  // No split is offered unless letters alone stand before "://": these have a plus or a digit in
  // the scheme, no double slash, or no scheme.
  for (const char* raw : {"svn+ssh://host/x", "mailto:a@b", "/relative", "://host", "h1://host"}) {
    EXPECT_FALSE(SplitURLHead(raw)) << raw;
  }
  const struct {
    std::string_view url;
    size_t from, end;
  } ends[] = {{"https://h/p", 8, 9}, {"https://h?q/", 8, 9}, {"https://h#f/", 8, 9}, {"https://host", 8, 12},
              {"https:///p", 8, 8},  {"https://h", 20, 9}};
  for (const auto& e : ends) EXPECT_EQ(AuthorityEnd(e.url, e.from), e.end) << e.url;
}

TEST(URL, CleanAndJoinPaths) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},           {"/", "/"},         {"a//b/./c/..", "a/b"}, {"/../a", "/a"},
      {"../a/../..", "../.."}, {"/a/", "/a"},      {"a/..", "."},          {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  // The joined text is cleaned as a whole, so a ".." in the first element takes effect: "/a/.."
  // with ".default" gives "/.default". Two empty elements give an empty string, although CleanPath
  // turns an empty path into ".".
  const std::tuple<std::string, std::string, std::string> join[] = {
      {"", ".default", ".default"},
      {"/", ".default", "/.default"},
      {"/a/b/", ".default", "/a/b/.default"},
      {"/a/..", ".default", "/.default"},
      {"", "", ""},
      {"/x", "", "/x"},
  };
  for (const auto& [a, b, want] : join) EXPECT_EQ(JoinPath(a, b), want) << a << " + " << b;
}

// The cleaning as a stack of segments, the plain way to say what CleanPath
// computes in one pass.
std::string cleanBySegments(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  // The bound includes p.size() so that the text after the last slash is handled too. When no
  // slash is left, find returns npos, min cuts it to the size, and i then passes the end.
  for (size_t i = 0; i <= p.size();) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." removes the segment before it, unless that is itself a ".." that had nothing to remove.
    // With an empty stack it's dropped under a root and kept otherwise: "../a/../.." removes the a
    // and ends as "../..".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out.append(k ? "/" : "").append(parts[k]);
  // Only a relative path can end up empty, as "a/.." does; a rooted one still has its slash.
  return out.empty() ? "." : out;
}

TEST(URL, CleanAndJoinMatchSegmentStackOnEveryShortPath) {
  // Every path of up to 8 bytes over '/', '.', 'a' and 'b': dot segments,
  // ".." at the root and after other "..", repeated and trailing slashes.
  const std::string alphabet = "/.ab";
  std::vector<std::string> paths = {""};
  // Each pass extends the paths of the previous length, which lie in [from, to), by one byte.
  // Taking to before the inner loop keeps the new paths out of the current pass. The list stays
  // ordered by length, and the pair test below relies on that.
  for (size_t len = 1, from = 0; len <= 8; ++len) {
    const size_t to = paths.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : alphabet) paths.push_back(paths[i] + c);
    }
    from = to;
  }
  for (const auto& p : paths) ASSERT_EQ(CleanPath(p), cleanBySegments(p)) << '"' << p << '"';

  // Joining cleans the two elements as one path; an empty one drops out.
  const size_t short_paths = 1 + 4 + 16 + 64 + 256;  // up to 4 bytes
  for (size_t i = 0; i < short_paths; ++i) {
    for (size_t j = 0; j < short_paths; ++j) {
      const std::string& a = paths[i];
      const std::string& b = paths[j];
      const std::string want = a.empty() && b.empty() ? ""
                               : a.empty()            ? cleanBySegments(b)
                               : b.empty()            ? cleanBySegments(a)
                                                      : cleanBySegments(a + "/" + b);
      ASSERT_EQ(JoinPath(a, b), want) << '"' << a << "\" + \"" << b << '"';
    }
  }
}

TEST(URL, EscapingByComponent) {
  struct Case {
    std::string in, query, segment, path;
  };
  // The three forms differ in what they leave alone. A query escapes all of "$&+:=@" and writes a
  // blank as "+". A path segment keeps those characters but escapes "/", ";" and ",", which a
  // whole path keeps as well. The two bytes of a UTF-8 letter are escaped one by one.
  const Case cases[] = {
      {"a b", "a+b", "a%20b", "a%20b"},
      {"/subs/x;y,z", "%2Fsubs%2Fx%3By%2Cz", "%2Fsubs%2Fx%3By%2Cz", "/subs/x;y,z"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@", "$&+:=@"},
      {"50%?#", "50%25%3F%23", "50%25%3F%23", "50%25%3F%23"},
      {"-_.~\xc3\xa9", "-_.~%C3%A9", "-_.~%C3%A9", "-_.~%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
  }
}

TEST(URL, PercentEscapingIsQueryEscapingWithBlanksAsPercent20) {
  // The portal link's chart was once QueryEscape with every "+" turned into
  // "%20" afterwards; a literal "+" is %2B by then, so the two must agree.
  const auto query_then_blanks = [](std::string_view in) {
    std::string out;
    for (const char c : QueryEscape(in)) {
      if (c == '+') {
        out += "%20";
      } else {
        out += c;
      }
    }
    return out;
  };
  struct Case {
    std::string in, want;
  };
  // The last text is built with its length because it starts with a zero byte, where a plain
  // literal would end.
  const Case cases[] = {
      {"", ""},
      {"a b  c", "a%20b%20%20c"},
      {"1+1 = 2", "1%2B1%20%3D%202"},
      {"50% %25", "50%25%20%2525"},
      {"caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80", "caf%C3%A9%20%E2%82%AC%F0%9F%98%80"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {R"({"k":"v w"})", "%7B%22k%22%3A%22v%20w%22%7D"},
      {std::string("\0\x01\x7f\xff", 4), "%00%01%7F%FF"},
  };
  for (const auto& c : cases) {
    // The text already in the buffer must survive, and its slash must not be escaped along with
    // the input.
    std::string out = "pre/";
    AppendPercentEscaped(out, c.in);
    EXPECT_EQ(out, "pre/" + c.want) << c.in;
    EXPECT_EQ(c.want, query_then_blanks(c.in)) << c.in;

    std::string query = "pre/";
    AppendQueryEscaped(query, c.in);
    EXPECT_EQ(query, "pre/" + QueryEscape(c.in)) << c.in;
  }
  // Every byte value, one at a time and all together.
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    std::string out;
    AppendPercentEscaped(out, one);
    EXPECT_EQ(out, query_then_blanks(one)) << b;
    all += one;
  }
  std::string out;
  AppendPercentEscaped(out, all);
  EXPECT_EQ(out, query_then_blanks(all));
}

// Each escaping against its rule applied a byte at a time, over every byte
// value alone and within generated texts of every length up to 40 (so that
// the last byte, stored apart from the others, is each kind of byte).
TEST(URL, EscapingsFollowTheirRulesForEveryByte) {
  // strchr also finds the terminating zero of its list, so these rules would accept a zero byte;
  // byRule tests for it first.
  const auto unreserved = [](unsigned char c) { return std::isalnum(c) || std::strchr("-_.~", c) != nullptr; };
  const auto segment = [&](unsigned char c) { return unreserved(c) || std::strchr("$&+:=@", c) != nullptr; };
  const auto path = [&](unsigned char c) { return segment(c) || std::strchr("/;,", c) != nullptr; };
  const auto byRule = [](std::string_view in, auto keep, bool blank_plus) {
    std::string out;
    for (const char ch : in) {
      const auto c = static_cast<unsigned char>(ch);
      // Room for the percent sign, two digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += c != 0 && keep(c) ? std::string(1, ch) : c == ' ' && blank_plus ? std::string("+") : std::string(hex);
    }
    return out;
  };
  const auto check = [&](const std::string& in) {
    EXPECT_EQ(QueryEscape(in), byRule(in, unreserved, true));
    std::string percent = "pre";
    AppendPercentEscaped(percent, in);
    EXPECT_EQ(percent, "pre" + byRule(in, unreserved, false));
    EXPECT_EQ(PathEscape(in), byRule(in, segment, false));
    EXPECT_EQ(EscapePath(in), byRule(in, path, false));
  };
  for (int b = 0; b < 256; ++b) check(std::string(1, static_cast<char>(b)));
  // The fixed seed repeats the same texts on each run of a build, so a failure can be reproduced.
  // There are 20 texts for each length from 0 to 40.
  std::mt19937 gen(25);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t len = 0; len <= 40; ++len) {
    for (int round = 0; round < 20; ++round) {
      std::string in;
      for (size_t i = 0; i < len; ++i) in += static_cast<char>(byte(gen));
      check(in);
    }
  }
}

TEST(URL, EncodeQueryEscapesEveryNameAndValueInNameOrder) {
  // Names are sorted before escaping: "$filter" comes first, and "a b" precedes "api-version"
  // because a blank sorts below "p". Values keep their given order, each with the name repeated,
  // so "x&y=z" stays ahead of "50%". An empty value still writes "name=", while a name with no
  // values writes nothing.
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"timespan", {"2024-01-02T03:04:05Z/2024-01-02T04:04:05Z"}},
                         {"$filter", {"host eq '*'", ""}},
                         {"a b", {"x&y=z", "50%"}},
                         {"api-version", {"2021-05-01"}},
                         {"empty", {}}}),
            "%24filter=host+eq+%27%2A%27&%24filter=&a+b=x%26y%3Dz&a+b=50%25&api-version=2021-05-01&"
            "timespan=2024-01-02T03%3A04%3A05Z%2F2024-01-02T04%3A04%3A05Z");
}

}  // namespace
}  // namespace kv::base
