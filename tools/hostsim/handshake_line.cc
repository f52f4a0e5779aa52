/*
 * Splits a plugin's handshake line at '|' and accepts it only if its form and values agree with
 * what the host asked for. ParseHandshake checks the field count before it touches a field, then
 * goes from left to right and stops at the first mismatch, with the whole line quoted in the
 * error. Options that change the line, mutual TLS and multiplexing, are checked both ways: asked
 * for but absent fails, and so does present but not asked for.
 */
#include "hostsim/handshake_line.h"

#include <charconv>
#include <vector>

#include "sdk/crypto/crypto.h"

namespace hostsim {

namespace {

// Empty pieces are kept, so "a||b" gives three fields and an empty text gives one. The field count
// and the possibly empty certificate field depend on that. The pieces are views into `s`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// The whole text has to be a number: "2x", " 2" and "" are all refused.
bool parseInt(std::string_view s, int* out) {
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

kv::Result<Handshake> ParseHandshake(std::string_view line, const HandshakeExpectations& expect) {
  const auto fields = split(line, '|');
  auto bad = [&](const std::string& why) {
    return kv::Fail("bad handshake line \"" + std::string(line) + "\": " + why);
  };
  // A stand-in for a standalone server names a TCP address in five fields.
  const bool tcp = fields.size() >= 3 && fields[2] == "tcp";
  if ((fields.size() != 6 && fields.size() != 7) && !(tcp && fields.size() == 5)) {
    return bad("want 6 or 7 fields, got " + std::to_string(fields.size()));
  }
  Handshake h;
  if (!parseInt(fields[0], &h.core_version) || h.core_version != 1) return bad("core protocol version must be 1");
  if (!parseInt(fields[1], &h.app_version)) return bad("application protocol version is not a number");
  bool offered = false;
  // Entries of the offered list that are not numbers are ignored. With "2,3" an answer of 3 passes
  // and 4 does not; version 2 passes even when it is not listed.
  for (auto v : split(expect.offered_versions, ',')) {
    int n = 0;
    if (parseInt(v, &n) && n == h.app_version) offered = true;
  }
  if (!offered && h.app_version != 2) return bad("application protocol version was not offered");
  h.network = fields[2];
  h.address = fields[3];
  h.protocol = fields[4];
  if (h.network != "unix" && h.network != "tcp") return bad("network must be unix or tcp");
  if (h.address.empty()) return bad("empty address");
  if (h.protocol != "grpc") return bad("protocol must be grpc");
  // The sixth field may be missing (the five-field TCP form) or empty; both leave the certificate
  // empty, which the mutual TLS checks below read as "none sent".
  if (fields.size() > 5 && !fields[5].empty()) {
    auto der = kv::sdk::crypto::Base64Decode(fields[5]);
    if (!der) return bad("server certificate is not standard Base64");
    h.server_cert_der = std::move(*der);
  }
  if (expect.mtls && h.server_cert_der.empty()) return bad("mutual TLS was asked for but no server certificate came");
  if (!expect.mtls && !h.server_cert_der.empty()) return bad("a server certificate came without mutual TLS");
  h.has_field7 = fields.size() == 7;
  if (h.has_field7) {
    if (fields[6] != "true") return bad("field 7 must be \"true\"");
    h.multiplex = true;
  }
  if (h.has_field7 != expect.multiplex_requested) {
    return bad(expect.multiplex_requested ? "multiplexing was asked for but field 7 is missing"
                                          : "field 7 present although multiplexing was not asked for");
  }
  return h;
}

}  // namespace hostsim
