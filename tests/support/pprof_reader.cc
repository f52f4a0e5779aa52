/*
 * Unpacks a gzip-compressed pprof profile into its protobuf message and answers which function
 * names its samples reached. ReadPprof inflates the whole input in memory before parsing it;
 * SampledFunctions then follows the message's numeric ids from sample to location to line to
 * function, through lookup maps it builds first.
 */
#include "tests/support/pprof_reader.h"

#include <zlib.h>

#include <map>

namespace kv::test {

Result<perftools::profiles::Profile> ReadPprof(const std::string& gzipped) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("inflateInit2 failed");
  std::string raw;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
  z.avail_in = static_cast<uInt>(gzipped.size());
  int rc = Z_OK;
  // Input that ends early makes inflate return Z_BUF_ERROR, which leaves the loop without
  // Z_STREAM_END and is reported below.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    raw.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("the profile is not a complete gzip stream");
  perftools::profiles::Profile p;
  if (!p.ParseFromString(raw)) return Fail("the profile is not a valid Profile message");
  return p;
}

std::set<std::string> SampledFunctions(const perftools::profiles::Profile& p, const std::string& mapping_file) {
  std::map<uint64_t, const perftools::profiles::Location*> locations;
  for (const auto& l : p.location()) locations[l.id()] = &l;
  std::map<uint64_t, std::string> functions;
  for (const auto& f : p.function()) functions[f.id()] = p.string_table(static_cast<int>(f.name()));
  std::map<uint64_t, std::string> mappings;
  for (const auto& m : p.mapping()) mappings[m.id()] = p.string_table(static_cast<int>(m.filename()));
  std::set<std::string> out;
  for (const auto& s : p.sample()) {
    for (uint64_t id : s.location_id()) {
      auto loc = locations.find(id);
      if (loc == locations.end()) continue;
      // A location with an unknown mapping id gets an empty file name here, so a non-empty filter
      // drops it.
      if (!mapping_file.empty() && !mappings[loc->second->mapping_id()].ends_with(mapping_file)) continue;
      for (const auto& line : loc->second->line()) {
        auto fn = functions.find(line.function_id());
        if (fn != functions.end()) out.insert(fn->second);
      }
    }
  }
  return out;
}

}  // namespace kv::test
