/*
 * Resolves run-time code addresses to function names. The constructor takes a snapshot of the
 * loaded objects with their load bias, segments and build ID, so libraries loaded later are not
 * found. Lookup picks the object whose segments hold the address and searches its sorted symbols,
 * which are read from the file on the first lookup that needs them. That first read changes the
 * object without a lock, so lookups must not overlap.
 */
#include "sdk/backend/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kv::sdk::backend {

namespace {

std::string selfExePath() {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length. On failure the
  // link's own path is used, which can be opened like the target.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that are not mangled, such as those of C functions, fail here and are returned as they
  // are.
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The GNU build ID in the loaded note segments of an object.
std::string buildIDInMemory(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const unsigned char* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes: a size of 5 takes 8, a size of 4 stays 4.
      const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (desc + note->n_descsz > end) break;
      // The name size of 4 counts the terminating zero of "GNU".
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return hex(desc, note->n_descsz);
      }
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return "";
}

}  // namespace

// One loaded object and, once needed, its mapped file. The names in the entries point into that
// mapping, so they are valid only while the object lives.
struct Symbolizer::Object {
  std::string path;
  uintptr_t bias = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // run-time [start, limit)
  std::string build_id;

  struct Entry {
    // Address as in the file, without the load bias.
    uintptr_t value;
    uint64_t size;
    const char* name;
  };
  bool loaded = false;
  void* map = nullptr;
  size_t map_size = 0;
  std::vector<Entry> entries;  // by value

  ~Object() {
    if (map) ::munmap(map, map_size);
  }

  bool contains(uintptr_t addr) const {
    return std::any_of(segments.begin(), segments.end(),
                       [addr](const auto& s) { return addr >= s.first && addr < s.second; });
  }

  // The function symbols of the file: its full table when kept, else the
  // dynamic one.
  void load() {
    // Set before the work, so a file that cannot be opened or parsed is not tried again and simply
    // has no entries.
    loaded = true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      ::close(fd);
      return;
    }
    map_size = static_cast<size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed.
    map = ::mmap(nullptr, map_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      // MAP_FAILED is not null, so without this reset the destructor would try to unmap it.
      map = nullptr;
      return;
    }
    const auto* base = static_cast<const unsigned char*>(map);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shoff == 0 ||
        eh->e_shoff + static_cast<uint64_t>(eh->e_shnum) * sizeof(ElfW(Shdr)) > map_size) {
      return;
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    const ElfW(Shdr)* table = nullptr;
    // The dynamic table is considered only after the search for the full one has gone through all
    // sections, since a stripped file often keeps just the dynamic one.
    for (int want : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (int i = 0; i < eh->e_shnum && !table; ++i) {
        if (sections[i].sh_type == static_cast<unsigned>(want)) table = &sections[i];
      }
      if (table) break;
    }
    if (!table || table->sh_link >= eh->e_shnum) return;
    // For a symbol table, sh_link is the index of the section holding its names.
    const ElfW(Shdr)& strings = sections[table->sh_link];
    if (table->sh_offset + table->sh_size > map_size || strings.sh_offset + strings.sh_size > map_size) return;
    const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + table->sh_offset);
    const size_t count = table->sh_size / sizeof(ElfW(Sym));
    const char* names = reinterpret_cast<const char*>(base + strings.sh_offset);
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& s = syms[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      // Undefined symbols are imports whose code lies in another object, so they name nothing
      // here.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0) continue;
      if (s.st_name >= strings.sh_size) continue;
      entries.push_back({static_cast<uintptr_t>(s.st_value), s.st_size, names + s.st_name});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.value < b.value; });
  }

  const Entry* find(uintptr_t addr) {
    if (!loaded) load();
    const uintptr_t rel = addr - bias;
    // Finds the first function starting after the address; the one before it is the candidate.
    // With functions at 0x100 and 0x200, each 0x50 long, 0x220 yields the second, while 0x260 lies
    // past its end at 0x250 and yields none.
    auto it = std::upper_bound(entries.begin(), entries.end(), rel,
                               [](uintptr_t v, const Entry& e) { return v < e.value; });
    if (it == entries.begin()) return nullptr;
    --it;
    // A size of 0 means the size is unknown, so such an entry covers everything up to the next
    // one.
    if (it->size != 0 && rel >= it->value + it->size) return nullptr;
    return &*it;
  }
};

Symbolizer::Symbolizer() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* self = static_cast<Symbolizer*>(data);
        auto obj = std::make_unique<Object>();
        // The main program is reported first, so an empty list identifies it. Another object
        // without a name gets an empty path, for which Lookup returns none.
        const bool main_program = self->objects_.empty();
        obj->path = main_program || info->dlpi_name == nullptr || *info->dlpi_name == '\0'
                        ? (main_program ? selfExePath() : std::string())
                        : std::string(info->dlpi_name);
        obj->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) obj->segments.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        obj->build_id = buildIDInMemory(info);
        self->objects_.push_back(std::move(obj));
        // A non-zero value would stop the iteration.
        return 0;
      },
      this);
}

Symbolizer::~Symbolizer() = default;

Symbolizer::Object* Symbolizer::objectFor(uintptr_t addr) {
  for (auto& o : objects_) {
    if (o->contains(addr)) return o.get();
  }
  return nullptr;
}

std::optional<Symbol> Symbolizer::Lookup(uintptr_t addr) {
  Object* o = objectFor(addr);
  if (!o || o->path.empty()) return std::nullopt;
  const Object::Entry* e = o->find(addr);
  if (!e) return std::nullopt;
  // The bias taken off for the search is added back to give the run-time start.
  return Symbol{demangle(e->name), e->name, e->value + o->bias};
}

std::string Symbolizer::BuildID(const std::string& path) {
  for (auto& o : objects_) {
    // Paths are compared as text, so the argument must be spelled as the dynamic linker reported
    // it.
    if (o->path == path) return o->build_id;
  }
  return "";
}

std::vector<Mapping> ExecutableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-limit perms offset dev inode path
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    // Reads the rest of the line because a path may contain spaces; an anonymous mapping leaves it
    // empty.
    std::getline(in >> std::ws, path);
    // In permissions such as "r-xp" the third character marks executable memory.
    if (perms.size() < 3 || perms[2] != 'x') continue;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.file_offset = std::strtoull(offset.c_str(), nullptr, 16);
    m.path = path;
    // The build_id stays empty here; Symbolizer::BuildID can supply it from the path.
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kv::sdk::backend
