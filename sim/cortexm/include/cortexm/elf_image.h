// An ARM executable as the simulator loads it: the loadable segments at their load (physical)
// addresses, so initialised data sits in flash where the start-up code copies it from, and
// the symbol table, so tests and tools can find variables by name.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One memory of the part an image is loaded into.
struct MemoryRegion {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  const char* name = "";
};

class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ElfImage {
 public:
  // The most an image file may hold: room for a flash image with its debug information.
  static constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

  struct Segment {
    std::uint32_t load_address = 0;     // LMA (p_paddr)
    std::uint32_t virtual_address = 0;  // VMA (p_vaddr)
    std::vector<std::uint8_t> data;     // the file bytes
    std::uint32_t mem_size = 0;         // data plus zero fill
  };
  struct Symbol {
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    bool function = false;
  };

  // Throws ElfError with the path and the reason when the file cannot be used.
  explicit ElfImage(const std::string& path);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }

  // "" when every segment lies in `memory` (loaded and run addresses), no two segments overlap
  // and the reset vector at vector_table + 4 is Thumb code; otherwise why the image cannot run
  // there.
  std::string check_fits(std::span<const MemoryRegion> memory, std::uint32_t vector_table) const;

  // Address (Thumb functions with bit 0 set, as in the table) and size of a symbol.
  std::optional<std::uint32_t> symbol(std::string_view name) const;
  std::optional<std::uint32_t> symbol_size(std::string_view name) const;
  const std::map<std::string, Symbol, std::less<>>& symbols() const { return symbols_; }

 private:
  std::string overlap() const;  // "" or the first two segments on the same bytes

  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::map<std::string, Symbol, std::less<>> symbols_;
};

}  // namespace sim
