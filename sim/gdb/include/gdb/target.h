// The simulated node as the debugger sees it: the register file of an M-profile core with FPU
// (and the target description that names it), the memory map, memory with side-effect-free
// reads of the peripheral registers, flash programming, break- and watchpoints, and the monitor
// commands OpenOCD users type.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.h"

namespace sim::gdb {

class Target {
 public:
  explicit Target(Board& board) : board_(board) {}

  // The target description (qXfer:features:read of "target.xml").
  static const std::string& description();
  // The memory map (qXfer:memory-map:read): flash as flash with its page as the block size,
  // SRAM1, SRAM2 and its alias, the peripherals and the system control space as RAM, the boot
  // alias of flash at 0 as ROM.
  static const std::string& memory_map();
  static constexpr std::uint32_t kFlashPage = 2048;
  static unsigned register_count();

  // Register values as the protocol carries them: little-endian hex, in description order.
  std::string read_registers();
  bool write_registers(std::string_view hex);
  std::optional<std::string> read_register(unsigned n);
  bool write_register(unsigned n, std::string_view hex);

  // Raw bytes; a read stops at the first byte nothing answers for. A write is all or nothing.
  std::string read_memory(std::uint32_t addr, std::size_t len);
  bool write_memory(std::uint32_t addr, std::string_view bytes);
  // vFlashErase (whole pages of flash, erased to 0xFF) and vFlashWrite: false outside flash.
  bool flash_erase(std::uint32_t addr, std::uint32_t len);
  bool flash_write(std::uint32_t addr, std::string_view bytes);

  // Z/z packets: type 0 and 1 breakpoints, 2 write, 3 read, 4 access watchpoints.
  bool insert_point(unsigned type, std::uint32_t addr, std::uint32_t kind);
  bool remove_point(unsigned type, std::uint32_t addr, std::uint32_t kind);

  struct MonitorResult {
    std::string output;
    bool ok = true;
    bool reset = false;  // the node was reset
    bool run = false;    // the core is to run on (reset run, resume)
    bool halt = false;   // the core is to be held (halt, as cortex-debug sends on attach)
  };
  MonitorResult monitor(std::string_view command);

  Board& board() { return board_; }

 private:
  Board& board_;
};

}  // namespace sim::gdb
