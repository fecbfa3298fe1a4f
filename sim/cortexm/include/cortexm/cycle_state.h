// What the cycle model keeps from one block to the next (sim/cortexm: cycle_model.h,
// flash_fetch.h), as plain data in the core's ModelState: the last instruction run, as the
// next one's junction or a taken branch's refill needs it, and the code memory's caches and
// current line.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// The part of a block's cycles that depends on its code alone (cycle_model.h works it out; a
// block of flash keeps it, derived).
struct CycleBlock {
  std::uint16_t cycles = 0;  // its instructions' own cycles and the junctions between them
  std::uint8_t first_follows = 0;
  std::uint16_t first_address_regs = 0;
  bool first_wide = false;  // its first instruction is 32 bits
  std::uint8_t last_kind = 0, last_load_dest = 0xFF, last_taken_extra = 0, last_refill = 0;
  bool divides = false;
  std::uint8_t literals = 0;  // literal loads, their words at literal_at in the model's list
  std::uint32_t literal_at = 0;
  std::uint32_t first_word = 0xFFFF'FFFFu, last_word = 0;  // the 64-bit words of flash it runs from (none: RAM)
};

struct CycleState {
  struct Carry {
    bool valid = false;     // false: nothing runs straight on (after an exception, a reset)
    std::uint32_t end = 0;  // the address after it
    std::uint8_t kind = 0;  // its timing::kind bits
    std::uint8_t load_dest = 0xFF, taken_extra = 0;
    bool operator==(const Carry&) const = default;
  };
  struct Line {
    std::uint32_t tag = 0;    // the line's 32-byte index in flash
    std::uint8_t valid = 0;   // bit w: its 64-bit word w is there (0: the line is empty)
    std::uint32_t stamp = 0;  // when last used
    bool operator==(const Line&) const = default;
  };
  template <std::size_t N>
  struct Cache {
    std::array<Line, N> lines{};
    std::uint32_t clock = 0;
    bool operator==(const Cache&) const = default;
  };
  static constexpr std::size_t kILines = 32, kDLines = 8;
  static constexpr std::uint32_t kNoWord = 0xFFFF'FFFFu;
  struct Fetch {
    Cache<kILines> icache;
    Cache<kDLines> dcache;
    std::uint32_t current = kNoWord;  // the 64-bit word (flash offset / 8) the core runs from
    bool operator==(const Fetch&) const = default;
  };

  // A debugger stopped inside a block after its entry was counted (a watched access): the rest
  // of it runs as blocks of its own that must not count that entry again.
  struct Resume {
    std::uint32_t pc = 0;   // where the rest starts (0: nothing to resume)
    std::uint32_t end = 0;  // the address after the block
    bool junction = false;  // the junction into `pc` is counted already
    bool operator==(const Resume&) const = default;
  };

  Carry carry;
  Fetch fetch;
  Resume resume;
  bool operator==(const CycleState&) const = default;
};

}  // namespace sim
