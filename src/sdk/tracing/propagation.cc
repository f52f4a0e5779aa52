/*
 * Carries a span's identity across process boundaries as text headers. A propagator's Inject
 * formats the context's current span into a carrier, and Extract parses a carrier's headers into a
 * new context with a remote parent. The W3C and Jaeger forms are separate stateless classes, and a
 * composite runs several over the same carrier. NewPropagatorFormat selects among them by name,
 * and one process-wide choice is kept behind a mutex.
 */
#include "sdk/tracing/propagation.h"

#include <mutex>

#include "base/format.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::tracing {

// An exact match is tried first as the cheap case; the scan ignoring letter case then covers maps
// filled with other spellings.
std::string MapCarrier::Get(std::string_view key) const {
  if (auto it = map_.find(std::string(key)); it != map_.end()) return it->second;
  for (const auto& [k, v] : map_) {
    if (base::EqualFold(k, key)) return v;
  }
  return "";
}

// Keys are stored in lower case whatever the caller passes, as gRPC metadata requires.
void MapCarrier::Set(std::string_view key, std::string value) { map_[base::ToLower(key)] = std::move(value); }

namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kUberTraceID = "uber-trace-id";

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class W3C : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanFromContext(ctx)->GetSpanContext();
    if (!sc.IsValid()) return;
    carrier.Set(kTraceParent, FormatTraceParent(sc));
    if (!sc.trace_state.empty()) carrier.Set(kTraceState, sc.trace_state);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    auto sc = ParseTraceParent(carrier.Get(kTraceParent));
    if (!sc) return ctx;
    // The trace state is read only after a valid traceparent, since it means nothing without one.
    // It is stored as received, without parsing.
    sc->trace_state = carrier.Get(kTraceState);
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kTraceParent), std::string(kTraceState)}; }
};

// Left-pads a hexadecimal ID of at most 2*N digits into N bytes.
template <size_t N>
bool ParsePaddedHex(std::string_view hex, std::array<uint8_t, N>& out) {
  // For N = 8, "1f" is padded with 14 zeros and yields seven zero bytes and 0x1f. Empty or
  // overlong input fails. On failure `out` may already be partly written, so callers must discard
  // it.
  if (hex.empty() || hex.size() > 2 * N) return false;
  std::string padded(2 * N - hex.size(), '0');
  padded.append(hex);
  // An ID of all zeros is invalid in tracing, so it is refused even though its digits parse.
  bool any = false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = HexValue(padded[2 * i]);
    const int lo = HexValue(padded[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    any = any || out[i] != 0;
  }
  return any;
}

class Jaeger : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanFromContext(ctx)->GetSpanContext();
    if (!sc.IsValid()) return;
    // The fields are trace ID, span ID, parent span ID and flags. The parent field is always
    // written as 0, and Extract ignores it.
    carrier.Set(kUberTraceID, sc.trace_id.Hex() + ":" + sc.span_id.Hex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string value = carrier.Get(kUberTraceID);
    // The value may arrive URL-encoded.
    for (size_t pos; (pos = value.find("%3A")) != std::string::npos || (pos = value.find("%3a")) != std::string::npos;) {
      // Each replacement shortens the value by two characters, so restarting the search from the
      // front still ends.
      value.replace(pos, 3, ":");
    }
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    // Empty fields are kept, so "a:b::1" gives four parts. After the last colon, `c` is npos and
    // substr takes the whole remainder.
    for (;;) {
      const size_t c = rest.find(':');
      parts.push_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (parts.size() != 4) return ctx;
    SpanContext sc;
    if (!ParsePaddedHex(parts[0], sc.trace_id.bytes) || !ParsePaddedHex(parts[1], sc.span_id.bytes)) return ctx;
    if (parts[3].empty() || parts[3].size() > 2) return ctx;
    int flags = 0;
    for (char c : parts[3]) {
      const int v = HexValue(c);
      if (v < 0) return ctx;
      // The flags are hexadecimal with one or two digits, so the result is at most 255. "2" (debug
      // alone) becomes sampled below, while "04" has neither low bit set and becomes unsampled.
      flags = flags * 16 + v;
    }
    // Bit 1 is "sampled", bit 2 "debug", which implies sampling.
    sc.flags = (flags & 0x03) != 0 ? kFlagSampled : 0;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kUberTraceID)}; }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<PropagatorPtr> members) : members_(std::move(members)) {}
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& m : members_) m->Inject(ctx, carrier);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // Each member starts from the context the previous one returned, so a member that finds
    // nothing keeps an earlier result. With no members the input context comes back unchanged.
    for (const auto& m : members_) out = m->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> all;
    for (const auto& m : members_) {
      for (auto& f : m->Fields()) all.push_back(std::move(f));
    }
    return all;
  }

 private:
  std::vector<PropagatorPtr> members_;
};

// Guards the pointer returned by GlobalPropagator(); hold it while using that reference.
std::mutex g_mu;
PropagatorPtr& GlobalPropagator() {
  // Built on first use, so it does not depend on the initialisation order of other static objects.
  static PropagatorPtr p = TraceContextPropagator();
  return p;
}

}  // namespace

std::optional<SpanContext> ParseTraceParent(std::string_view value) {
  value = base::TrimSpace(value);
  // The fixed part is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters: version, trace ID, span ID and
  // flags with dashes at 2, 35 and 52. This check also keeps the fixed offsets below in range.
  if (value.size() < 55) return std::nullopt;
  const std::string_view version = value.substr(0, 2);
  // The W3C specification reserves version "ff" as invalid.
  if (!IsLowerHex(version) || version == "ff") return std::nullopt;
  // Version 00 has exactly four fields; later versions may append more.
  if (version == "00" ? value.size() != 55 : (value.size() > 55 && value[55] != '-')) return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  auto trace_id = TraceID::FromHex(value.substr(3, 32));
  auto span_id = SpanID::FromHex(value.substr(36, 16));
  const std::string_view flags = value.substr(53, 2);
  if (!trace_id || !span_id || !IsLowerHex(flags)) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  // Only the sampled bit is kept; other flag bits of the sender are dropped and so are not passed
  // on.
  sc.flags = static_cast<uint8_t>((HexValue(flags[0]) << 4 | HexValue(flags[1])) & kFlagSampled);
  return sc;
}

std::string FormatTraceParent(const SpanContext& sc) {
  return "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + (sc.IsSampled() ? "-01" : "-00");
}

PropagatorPtr TraceContextPropagator() {
  // One instance is shared by all callers, which works because the class holds no state.
  static const PropagatorPtr p = std::make_shared<W3C>();
  return p;
}

PropagatorPtr JaegerPropagator() {
  static const PropagatorPtr p = std::make_shared<Jaeger>();
  return p;
}

PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> members) {
  return std::make_shared<Composite>(std::move(members));
}

Result<PropagatorPtr> NewPropagatorFormat(std::string_view format) {
  std::vector<PropagatorPtr> members;
  std::string_view rest = format;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view name = base::TrimSpace(rest.substr(0, comma));
    // An empty name is accepted only when the whole format has no comma. So "" means W3C, but
    // "w3c," fails on its empty second name. Spaces around names are trimmed, as in "w3c, jaeger".
    if (name == "w3c" || (name.empty() && format.find(',') == std::string_view::npos)) {
      members.push_back(TraceContextPropagator());
    } else if (name == "jaeger") {
      members.push_back(JaegerPropagator());
    } else {
      return Fail("unsupported propagation format " + base::Quote(name));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A single format is returned directly, without a composite around it.
  if (members.size() == 1) return members.front();
  return CompositePropagator(std::move(members));
}

void SetTextMapPropagator(PropagatorPtr p) {
  std::lock_guard lock(g_mu);
  // A null pointer restores the W3C default, so readers never receive null.
  GlobalPropagator() = p ? std::move(p) : TraceContextPropagator();
}

PropagatorPtr GetTextMapPropagator() {
  std::lock_guard lock(g_mu);
  // Returns a copy of the shared pointer, which keeps the propagator alive for the caller even if
  // another one is installed meanwhile.
  return GlobalPropagator();
}

}  // namespace kv::sdk::tracing
