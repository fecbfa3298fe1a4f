// Which instruction of the translated block under way made a memory access. Unicorn tells a
// memory or MMIO callback the address but not the instruction: its PC is the block's start,
// while the other registers are exactly those the accessing instruction sees. So the block is
// decoded (once, for a block of flash) and the access is matched to the load or store whose
// address, worked out from those registers, covers it, after the instruction of the access
// before it in the same block (a block runs straight through).
//
// A load or store before the accessing one can compute the same address from the registers as
// they are now only if a register it reads was written between the two (else it would have
// made the access itself, and been matched then). Which of the two it was cannot be told from
// the registers: the earlier is taken, and the site says it is uncertain. Where every access of
// the block before it was placed (a watchpoint on memory hooks them all), the earlier is right:
// the later would have come after the earlier's own accesses. Private to sim/cortexm.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "thumb_decode.h"

namespace sim {

struct AccessSite {
  std::uint32_t pc = 0;      // the instruction
  std::uint16_t index = 0;   // instructions before it in its block
  std::uint16_t cycles = 0;  // the block's own cycles before it starts (cycle timing)
  std::uint8_t access = 0;   // which of its accesses
  std::uint8_t length = 2;   // bytes of the instruction
  bool last = false;         // the block's last instruction
  std::uint8_t it = 0;       // ITSTATE the instruction runs with
  bool uncertain = false;    // a later load or store may have made it instead (the earlier is taken)
  thumb::MemOp op;
};

class AccessSites {
 public:
  // The registers of the instruction under way, read as the match needs them: 0-14, and 16 for
  // the APSR flags (a conditional instruction inside an IT block).
  struct Registers {
    std::uint32_t (*read)(void* context, unsigned n);
    void* context;
  };

  struct Access {
    std::uint32_t address = 0;
    unsigned size = 0;
    bool store = false;
    std::optional<std::uint32_t> value;  // a store's, when known
  };
  struct Block {
    const std::uint8_t* code = nullptr;  // its bytes
    std::uint32_t addr = 0, size = 0;
    bool cacheable = false;  // in flash: its decoding is kept
    std::uint8_t it = 0;     // ITSTATE it starts with
  };

  // The site of `access` in `block`, after `previous` (the site of the access before it in the
  // same run of the block, if any; it may be `out`), into `out`. False when no load or store of
  // the block fits.
  bool find(const Block& block, const Access& access, const AccessSite* previous, const Registers& regs,
            AccessSite& out);
  // Decoded flash in [begin, end) changed.
  void forget(std::uint32_t begin, std::uint32_t end);

 private:
  struct Insn {
    std::uint16_t offset = 0;
    std::uint16_t cycles = 0;  // the block's own cycles before it
    std::uint8_t length = 2;
    std::uint16_t hw1 = 0;
    bool has_op = false;
    std::uint16_t writes = 0;
    thumb::MemOp op;
  };
  struct Decoded {
    std::uint32_t addr = 0, size = 0;  // size 0: empty
    std::vector<Insn> insns;
    std::uint8_t loads = 0, stores = 0;        // how many of each (saturating)
    std::int16_t load_at = -1, store_at = -1;  // the first of each
    bool has_it = false;                       // an IT instruction in it
    // The site of any load (store) of the block, where one instruction alone can make it: the
    // only load (store), of one item, outside IT blocks.
    bool quick_load = false, quick_store = false;
    AccessSite load_site, store_site;
  };
  const Decoded& decoded(const Block& block);
  static void decode(const Block& block, Decoded& out);

  static constexpr unsigned kCacheBits = 9;
  static constexpr std::size_t kCached = std::size_t{1} << kCacheBits;
  std::array<Decoded, kCached> cache_{};
  Decoded scratch_;  // a block in RAM: its code may change under us
};

// What the core keeps of the sites: the decodings, the site of the last access placed in the
// block under way, and what the bus answered the register load under way (derived, nothing of
// it outlives a block).
class AccessTrack {
 public:
  AccessSites sites;
  AccessSite last;
  std::uint32_t load_value = 0;
};

}  // namespace sim
