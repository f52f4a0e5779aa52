#pragma once
// Names of code addresses of this process, from the ELF symbol tables of the
// executable and the loaded libraries (the full table when the file keeps
// it, else the dynamic one), and the process's executable memory mappings.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::sdk::backend {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t limit = 0;
  uint64_t file_offset = 0;
  std::string path;
  std::string build_id;  // GNU build ID in lower-case hexadecimal, when found
};

struct Symbol {
  std::string name;         // demangled
  std::string system_name;  // as in the symbol table
  uintptr_t start = 0;      // run-time address of the function
};

// The executable mappings of /proc/self/maps.
std::vector<Mapping> ExecutableMappings();

class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The function holding `addr`, or none.
  std::optional<Symbol> Lookup(uintptr_t addr);
  // The GNU build ID of the object loaded from `path`, or "".
  std::string BuildID(const std::string& path);

 private:
  struct Object;
  Object* objectFor(uintptr_t addr);
  std::vector<std::unique_ptr<Object>> objects_;
};

}  // namespace kv::sdk::backend
