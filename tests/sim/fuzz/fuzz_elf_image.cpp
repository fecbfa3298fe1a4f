// libFuzzer target: any bytes as an image file. The loader either refuses them with ElfError or
// gives segments that check_fits() can judge; nothing else may happen (no crash, no sanitizer
// report, no other exception).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cortexm/elf_image.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/fuzz-elf-" + std::to_string(getpid()) + ".elf";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_path();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  try {
    const sim::ElfImage image(path);
    static constexpr sim::MemoryRegion kMemory[] = {
        {0x0800'0000, 256 * 1024, "flash"}, {0x2000'0000, 64 * 1024, "SRAM"}, {0x1000'0000, 16 * 1024, "SRAM2"}};
    (void)image.check_fits(kMemory, 0x0800'0000);
    for (const auto& [name, symbol] : image.symbols()) (void)image.symbol(name);
  } catch (const sim::ElfError&) {
    // A refusal, with its reason: what bad input should get.
  }
  return 0;
}
