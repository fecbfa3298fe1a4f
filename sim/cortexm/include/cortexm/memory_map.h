// Where the STM32L432's flash and RAM are, as the core and the tools that read its memory see them.
#pragma once
#include <cstdint>

namespace sim::memory_map {

constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 256 * 1024;  // also seen at 0 (boot from flash)
constexpr std::uint32_t kSram1Base = 0x2000'0000, kSram1Size = 48 * 1024;
constexpr std::uint32_t kSram2Base = 0x1000'0000, kSram2Size = 16 * 1024;
constexpr std::uint32_t kSram2Alias = 0x2000'C000;  // SRAM2 right after SRAM1

}  // namespace sim::memory_map
