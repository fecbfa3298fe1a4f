/*
 * Reads an ARM firmware ELF file into loadable segments and a table of named symbols, then judges
 * whether that image can run in a given set of memories. The constructor does all the parsing and
 * throws ElfError at the first thing it cannot accept, so a finished object has at least one
 * segment. check_fits() works on the segments alone and returns text instead of throwing: empty
 * when the image fits, otherwise the first problem found. Symbol lookups answer from the table
 * without going back to the file.
 */
#include "cortexm/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kernel/text_in.h"

namespace sim {
namespace {

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
  const auto fail = [&](const std::string& why) { throw ElfError(path + ": " + why); };

  std::string why;
  auto read = read_input_file(path, {"firmware image", kMaxFileBytes}, &why);
  if (!read) fail(why);
  std::string& bytes = *read;
  if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
    fail("not an ELF file");

  if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is out of date");
  // libelf works on this buffer in place, so the bytes must outlive the handle. The handle is
  // declared later and so is closed first, also when fail() throws.
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(bytes.data(), bytes.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    const int code = elf_errno();
    fail(code != 0 ? std::string("not a readable ELF file: ") + elf_errmsg(code) : "not a readable ELF file");
  }

  const Elf32_Ehdr* eh = elf32_getehdr(elf.get());
  if (!eh) fail("not a 32-bit ELF file");
  if (eh->e_ident[EI_DATA] != ELFDATA2LSB) fail("not little-endian");
  if (eh->e_machine != EM_ARM) fail("not an ARM executable (e_machine " + std::to_string(eh->e_machine) + ")");
  if (eh->e_type != ET_EXEC) fail("not an executable (relocatable or shared object)");
  entry_ = eh->e_entry;

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) fail("unreadable program headers");
  const Elf32_Phdr* ph = elf32_getphdr(elf.get());
  if (phnum > 0 && !ph) fail("unreadable program headers");
  for (std::size_t i = 0; i < phnum; ++i) {
    // libelf may hand out the file's own bytes, aligned as e_phoff happens to be: copy.
    Elf32_Phdr p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(ph) + i * sizeof p, sizeof p);
    // A segment with a memory size but no file bytes (pure zero fill) is kept, with empty data.
    if (p.p_type != PT_LOAD || (p.p_filesz == 0 && p.p_memsz == 0)) continue;
    if (std::uint64_t{p.p_offset} + p.p_filesz > bytes.size())
      fail("segment " + std::to_string(i) + " lies outside the file");
    if (p.p_filesz > p.p_memsz) fail("segment " + std::to_string(i) + " has more file bytes than memory bytes");
    Segment s;
    // Initialised data is commonly stored in flash at the physical address and copied by startup
    // code to the virtual one, so both are kept.
    s.load_address = p.p_paddr;
    s.virtual_address = p.p_vaddr;
    s.mem_size = p.p_memsz;
    s.data.assign(bytes.begin() + p.p_offset, bytes.begin() + p.p_offset + p.p_filesz);
    segments_.push_back(std::move(s));
  }
  if (segments_.empty()) fail("no loadable segment");

  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) continue;
    const std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE) continue;
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
      Symbol s{static_cast<std::uint32_t>(sym.st_value), static_cast<std::uint32_t>(sym.st_size), type == STT_FUNC};
      // Weak symbols count as global here. Of two locals the first stays; a later global replaces
      // whatever is there, and a later local replaces nothing.
      const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
      auto [it, added] = symbols_.try_emplace(name, s);
      if (!added && global) it->second = s;  // a global wins over a local of the same name
    }
  }
}

namespace {

// The whole range must lie in this one region; ending exactly at the region's end still fits. The
// 64-bit sum keeps a range near the top of the address space from wrapping to a low address.
bool inside(const MemoryRegion& r, std::uint64_t addr, std::uint64_t size) {
  return addr >= r.base && addr + size <= std::uint64_t{r.base} + r.size;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string ElfImage::check_fits(std::span<const MemoryRegion> memory, std::uint32_t vector_table) const {
  const auto region_of = [&](std::uint64_t addr, std::uint64_t size) -> const MemoryRegion* {
    for (const auto& r : memory)
      if (inside(r, addr, size)) return &r;
    return nullptr;
  };
  // File bytes are checked where they are loaded, the full memory size where the segment runs. For
  // the overflow message, 0x40100 bytes loaded at the start of a 256 KB (0x40000) flash run 256
  // bytes past its end.
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    const std::string what = "segment " + std::to_string(i) + " ";
    if (!s.data.empty() && !region_of(s.load_address, s.data.size())) {
      // Say how far it overflows the memory it starts in (an image too large for flash).
      for (const auto& r : memory)
        if (s.load_address >= r.base && s.load_address < std::uint64_t{r.base} + r.size)
          return what + "(" + std::to_string(s.data.size()) + " bytes at " + hex(s.load_address) + ") runs " +
                 std::to_string(std::uint64_t{s.load_address} + s.data.size() - r.base - r.size) +
                 " bytes past the end of " + r.name + " (" + std::to_string(r.size / 1024) + " KB)";
      return what + "(" + std::to_string(s.data.size()) + " bytes at " + hex(s.load_address) +
             ") lies outside every memory";
    }
    if (s.mem_size > 0 && !region_of(s.virtual_address, s.mem_size))
      return what + "runs at " + hex(s.virtual_address) + " (" + std::to_string(s.mem_size) +
             " bytes), outside every memory";
  }
  if (const auto why = overlap(); !why.empty()) return why;
  // The reset vector: the core takes its first PC from it and faults at once on ARM state.
  for (const Segment& s : segments_) {
    // The second word of the table, looked up by load address because only loaded bytes exist at
    // reset. With the table at 0x08000000 it is read from 0x08000004; a value of 0x08000101 passes
    // and 0x08000100 is refused. Overlapping loads were ruled out above, so the first segment
    // holding the word settles the answer.
    const std::uint64_t at = std::uint64_t{vector_table} + 4;
    if (s.data.size() < 8 || at < s.load_address || at + 4 > s.load_address + s.data.size()) continue;
    std::uint32_t reset = 0;
    std::memcpy(&reset, s.data.data() + (at - s.load_address), 4);
    if ((reset & 1u) == 0)
      return "reset vector " + hex(reset) + " has bit 0 clear (not Thumb code): the core would fault at reset";
    return "";
  }
  return "no vector table at " + hex(vector_table) + ": the image has nothing to start from";
}

// Two segments on the same bytes would overwrite each other, which one winning by the order of
// the headers: the bytes each is loaded to (its zero fill too when it runs where it is loaded)
// and the memory it runs in (when that is elsewhere) must be apart.
std::string ElfImage::overlap() const {
  struct Span {
    std::uint64_t begin, end;
    std::size_t segment;
    bool runs;  // the memory it runs in, not the bytes it is loaded to
  };
  std::vector<Span> spans;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    const bool in_place = s.load_address == s.virtual_address;
    // With 0x100 file bytes and 0x300 memory bytes, a segment that runs where it is loaded gives
    // one span of 0x300. Loaded elsewhere, it gives 0x100 at the load address and 0x300 at the run
    // address.
    const std::uint64_t loaded = in_place ? std::max<std::uint64_t>(s.mem_size, s.data.size()) : s.data.size();
    if (loaded > 0) spans.push_back({s.load_address, s.load_address + loaded, i, false});
    if (!in_place && s.mem_size > 0)
      spans.push_back({s.virtual_address, std::uint64_t{s.virtual_address} + s.mem_size, i, true});
  }
  // Ordered by start, one pass is enough: a span can only run into an earlier one that ends after
  // it begins.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  const auto say = [](const Span& a) {
    return "segment " + std::to_string(a.segment) + " (" + (a.runs ? "runs at " : "loaded at ") + hex(a.begin) + ", " +
           std::to_string(a.end - a.begin) + " bytes)";
  };
  const Span* reach = nullptr;  // of the spans so far, the one that ends last
  for (const Span& s : spans) {
    // Ends are exclusive, so spans that merely touch are accepted. A segment may overlap itself,
    // its load bytes lying within the memory it runs in.
    if (reach && s.begin < reach->end && s.segment != reach->segment)
      return say(s) + " overlaps " + say(*reach) + ": one would overwrite the other";
    // The previous span is not always the one to compare with: if a segment runs at 0x1000 to
    // 0x1200 and is loaded at 0x1010 to 0x1020, a later span at 0x1100 must still be tested
    // against 0x1200.
    if (!reach || s.end > reach->end) reach = &s;
  }
  return "";
}

// The value is returned as the file has it, so a Thumb function's address has bit 0 set; clear it
// before comparing with an instruction address.
std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<std::uint32_t> ElfImage::symbol_size(std::string_view name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second.size;
}

}  // namespace sim
