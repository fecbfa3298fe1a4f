#include "core/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace sim {
namespace {

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
  const auto fail = [&](const std::string& why) { throw ElfError(path + ": " + why); };

  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open the file");
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
    fail("not an ELF file");

  if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is out of date");
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(bytes.data(), bytes.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail(std::string("not an ELF file: ") + elf_errmsg(-1));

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
    const Elf32_Phdr& p = ph[i];
    if (p.p_type != PT_LOAD || (p.p_filesz == 0 && p.p_memsz == 0)) continue;
    if (std::uint64_t{p.p_offset} + p.p_filesz > bytes.size()) fail("segment " + std::to_string(i) + " lies outside the file");
    Segment s;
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
      const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
      auto [it, added] = symbols_.try_emplace(name, s);
      if (!added && global) it->second = s;  // a global wins over a local of the same name
    }
  }
}

// An empty result means there is no such symbol, which keeps it apart from a symbol whose value is
// 0.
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
