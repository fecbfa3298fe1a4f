// The core's debugger state, private to sim/cortexm: what cpu.cpp's hook points and
// cpu_debug.cpp share.
#pragma once
#include <cstdint>
#include <vector>

#include "cortexm/cpu_debug.h"

namespace sim {

struct CpuDebugState {
  static constexpr std::uint32_t kNone = 0xFFFF'FFFF;

  struct Watch {
    std::uint32_t addr = 0, len = 0;
    WatchKind kind = WatchKind::Write;
    bool mmio = false;
    std::size_t hook = 0;  // Unicorn's hook handle (RAM watchpoints)
  };
  struct Fault {
    bool pending = false;
    const char* kind = nullptr;
    std::uint32_t pc = 0, address = 0;
    unsigned target = 0;
    std::uint32_t cfsr = 0, hfsr = 0, return_address = 0;
  };

  std::vector<std::uint32_t> breakpoints;  // sorted
  std::vector<Watch> watches;
  bool trap_faults = false;

  // Stop and resume.
  DebugEvent event;              // a stop due, kind None while none is
  DebugEvent reported;           // the last stop the run ended with
  bool halt_requested = false;
  bool resumed_from_stop = false;  // the next run starts at the PC of a debugger stop
  std::uint32_t skip_bp = kNone;   // a breakpoint the first block of the run steps over
  bool stepping = false;
  bool step_armed = false;         // the step's cut is set up
  unsigned step_blocks = 0;
  std::uint32_t step_pc = 0, step_end = 0;
  std::uint32_t until = 0;         // the instruction a block is cut at (a breakpoint inside it, or a step's end)

  // A stop inside a block keeps the clock at the block's start and the cycles run in it
  // apart, so that the rest of the block sees the time it would have seen without a stop.
  std::uint64_t carry = 0;
  std::uint32_t carry_pc = 0;
  std::uint64_t carry_hz = 0;
  std::uint64_t carried_in = 0;    // carried cycles at the start of the running slice
  bool continuing = false;         // the next block is the rest of a cut block

  Fault fault;
  bool delivering_fault = false;
  bool host_access = false;        // the debugger's own bus access: no watchpoint
  bool mmio_hooked = false;

  bool armed() const { return !breakpoints.empty() || stepping; }
};

}  // namespace sim
