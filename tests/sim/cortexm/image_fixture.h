// Loads one of the core test images into a Cpu with a fixed core clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cortexm/cpu.h"
#include "cortexm/elf_image.h"

namespace sim::test {

// Finds a test image by name and gives tests a Cpu loaded with it, whose variables they read and
// overwrite by symbol. The constructor does not reset the Cpu.
inline std::string image_path(const std::string& name) { return std::string(ARM_IMAGES_DIR) + "/" + name + ".elf"; }

class ImageRun {
 public:
  ImageRun(const std::string& name, std::uint64_t hclk_hz) : elf(image_path(name)) {
    cpu.set_core_clock([hclk_hz] { return hclk_hz; });
    cpu.load(elf);
  }

  // A missing symbol records a non-fatal failure and yields 0, so the test goes on.
  std::uint32_t sym(const std::string& name) const {
    const auto s = elf.symbol(name);
    if (!s) ADD_FAILURE() << "symbol " << name << " missing in " << elf.path();
    return s.value_or(0);
  }
  // Thumb function symbols have bit 0 set; the instruction's address does not.
  std::uint32_t code_address(const std::string& name) const { return sym(name) & ~1u; }
  std::uint32_t word(const std::string& name) const { return cpu.read_u32(sym(name)); }
  void patch(const std::string& name, std::uint32_t value) { cpu.write_u32(sym(name), value); }

  std::string reports() const {
    std::string out;
    for (const auto& r : diag.reports()) out += Diagnostics::format(r) + "\n";
    return out;
  }

  Scheduler sched;
  Diagnostics diag{sched};
  Cpu cpu{sched, diag};
  ElfImage elf;
};

}  // namespace sim::test
