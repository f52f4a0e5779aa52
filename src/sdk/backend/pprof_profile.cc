#include "sdk/backend/pprof_profile.h"

#include <zlib.h>

#include <map>
#include <optional>

#include "base/proto_wire.h"

namespace kv::sdk::backend {

namespace {

// Just enough of the protobuf wire format to write a Profile: varints,
// length-delimited fields and packed repeated integers. Zero values are
// left out, as proto3 writers do.
class ProtoWriter {
 public:
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    base::proto::AppendTag(out_, field, base::proto::WireType::kVarint);
    base::proto::AppendVarint(out_, v);
  }
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view s) {
    base::proto::AppendLengthPrefix(out_, field, s.size());
    out_.append(s);
  }
  void Message(int field, const ProtoWriter& m) { Bytes(field, m.out_); }
  template <typename T>
  void Packed(int field, const std::vector<T>& values) {
    if (values.empty()) return;
    ProtoWriter body;
    for (T v : values) base::proto::AppendVarint(body.out_, static_cast<uint64_t>(v));
    Bytes(field, body.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

class StringTable {
 public:
  // The format requires entry 0 to be the empty string, so an omitted index reads as no text.
  StringTable() { index(""); }
  int64_t index(const std::string& s) {
    // The size is taken before insertion, so a new string gets the next index and a repeated one
    // gets its earlier index back.
    auto [it, added] = ids_.emplace(s, static_cast<int64_t>(order_.size()));
    if (added) order_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return order_; }

 private:
  std::map<std::string, int64_t> ids_;
  std::vector<std::string> order_;
};

ProtoWriter valueType(StringTable& st, const std::string& type, const std::string& unit) {
  ProtoWriter w;
  w.Int(1, st.index(type));
  w.Int(2, st.index(unit));
  return w;
}

}  // namespace

std::string EncodeProfileMessage(const CpuProfile& profile, Symbolizer& symbolizer,
                                 const std::vector<Mapping>& mappings) {
  StringTable st;
  ProtoWriter out;
  out.Message(1, valueType(st, "samples", "count"));
  out.Message(1, valueType(st, "cpu", "nanoseconds"));

  std::vector<bool> mapping_symbolized(mappings.size(), false);
  auto mappingOf = [&](uintptr_t addr) -> std::optional<size_t> {
    for (size_t i = 0; i < mappings.size(); ++i) {
      // Ranges are half-open: an address equal to limit belongs to another mapping or to none.
      if (addr >= mappings[i].start && addr < mappings[i].limit) return i;
    }
    return std::nullopt;
  };

  // Locations by address (the leaf's own position differs from the same
  // address as a return address, so the kind is part of the key), and
  // functions by their symbol name.
  std::map<std::pair<uintptr_t, bool>, uint64_t> location_ids;
  std::map<std::string, uint64_t> function_ids;
  std::vector<ProtoWriter> locations;
  std::vector<ProtoWriter> functions;
  const int64_t period = profile.period.count();

  auto locationFor = [&](uintptr_t addr, bool leaf) {
    // Ids run from 1 in order of first use. Zero means "none" in the format, and Uint would leave
    // it out.
    auto [it, added] = location_ids.emplace(std::make_pair(addr, leaf), location_ids.size() + 1);
    if (!added) return it->second;
    ProtoWriter loc;
    loc.Uint(1, it->second);
    auto mapping = mappingOf(addr);
    if (mapping) loc.Uint(2, *mapping + 1);
    loc.Uint(3, addr);
    // A return address belongs to the call before it.
    if (auto sym = symbolizer.Lookup(leaf ? addr : addr - 1)) {
      // Addresses in the same function share one function entry, which is written on its first
      // sighting.
      auto [fit, fadded] = function_ids.emplace(sym->system_name, function_ids.size() + 1);
      if (fadded) {
        ProtoWriter fn;
        fn.Uint(1, fit->second);
        fn.Int(2, st.index(sym->name));
        fn.Int(3, st.index(sym->system_name));
        functions.push_back(std::move(fn));
      }
      ProtoWriter line;
      line.Uint(1, fit->second);
      loc.Message(4, line);
      if (mapping) mapping_symbolized[*mapping] = true;
    }
    locations.push_back(std::move(loc));
    return it->second;
  };

  for (const auto& [stack, count] : profile.stacks) {
    std::vector<uint64_t> ids;
    ids.reserve(stack.size());
    // Index 0 is the leaf; the later entries are return addresses.
    for (size_t i = 0; i < stack.size(); ++i) ids.push_back(locationFor(stack[i], i == 0));
    ProtoWriter sample;
    sample.Packed(1, ids);
    // Same order as the two sample types above: 3 samples with a period of 10000000 give 3 and
    // 30000000.
    sample.Packed(2, std::vector<int64_t>{count, count * period});
    out.Message(2, sample);
  }
  // Must follow the stacks, because the walk sets mapping_symbolized. The id i + 1 matches the
  // mapping id stored in the locations.
  for (size_t i = 0; i < mappings.size(); ++i) {
    const Mapping& m = mappings[i];
    ProtoWriter w;
    w.Uint(1, i + 1);
    w.Uint(2, m.start);
    w.Uint(3, m.limit);
    w.Uint(4, m.file_offset);
    w.Int(5, st.index(m.path));
    w.Int(6, st.index(m.build_id.empty() ? symbolizer.BuildID(m.path) : m.build_id));
    w.Bool(7, mapping_symbolized[i]);
    out.Message(3, w);
  }
  for (const auto& loc : locations) out.Message(4, loc);
  for (const auto& fn : functions) out.Message(5, fn);

  const int64_t time_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(profile.start.time_since_epoch()).count();
  std::optional<int64_t> comment;
  // The drop note and the period type are interned here, ahead of the loop that writes the table.
  if (profile.dropped > 0) comment = st.index(std::to_string(profile.dropped) + " samples dropped: buffer full");
  const ProtoWriter period_type = valueType(st, "cpu", "nanoseconds");
  for (const auto& s : st.strings()) out.Bytes(6, s);
  out.Int(9, time_nanos);
  out.Int(10, profile.duration.count());
  out.Message(11, period_type);
  out.Int(12, period);
  if (comment) out.Packed(13, std::vector<int64_t>{*comment});
  return out.str();
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: initialising the compressor failed");
  }
  // Sized for the worst case, so that one deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Runs before the result check, so the compressor's memory is released on failure too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  return out;
}

Result<std::string> EncodeCPUProfile(const CpuProfile& profile) {
  Symbolizer symbolizer;
  return Gzip(EncodeProfileMessage(profile, symbolizer, ExecutableMappings()));
}

}  // namespace kv::sdk::backend
