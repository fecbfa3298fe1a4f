// Flash and RAM as host buffers: the bytes Unicorn runs on (mapped by pointer) and every other
// reader of the core's memory sees. Private to sim/cortexm.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cortexm/memory_map.h"

namespace sim {

class CoreMemory {
 public:
  CoreMemory()
      : flash_(std::make_unique<std::uint8_t[]>(memory_map::kFlashSize)),
        sram1_(std::make_unique<std::uint8_t[]>(memory_map::kSram1Size)),
        sram2_(std::make_unique<std::uint8_t[]>(memory_map::kSram2Size)) {
    std::memset(flash_.get(), 0xFF, memory_map::kFlashSize);  // erased flash
  }

  std::uint8_t* flash() { return flash_.get(); }
  const std::uint8_t* flash() const { return flash_.get(); }
  std::uint8_t* sram1() { return sram1_.get(); }
  std::uint8_t* sram2() { return sram2_.get(); }
  bool in_flash(const std::uint8_t* p) const { return p >= flash_.get() && p < flash_.get() + memory_map::kFlashSize; }

  // The host bytes of [addr, addr + size) when the whole range lies in one region, else null.
  const std::uint8_t* at(std::uint32_t addr, std::size_t size) const {
    using namespace memory_map;
    struct Region {
      std::uint32_t base;
      std::uint32_t size;
      std::uint8_t* mem;
    };
    const Region regions[] = {{kFlashBase, kFlashSize, flash_.get()},
                              {0, kFlashSize, flash_.get()},
                              {kSram1Base, kSram1Size, sram1_.get()},
                              {kSram2Alias, kSram2Size, sram2_.get()},
                              {kSram2Base, kSram2Size, sram2_.get()}};
    for (const auto& r : regions)
      if (addr >= r.base && std::uint64_t{addr} + size <= std::uint64_t{r.base} + r.size)
        return r.mem + (addr - r.base);
    return nullptr;
  }
  std::uint8_t* at(std::uint32_t addr, std::size_t size) {
    return const_cast<std::uint8_t*>(static_cast<const CoreMemory*>(this)->at(addr, size));
  }

 private:
  std::unique_ptr<std::uint8_t[]> flash_, sram1_, sram2_;
};

}  // namespace sim
