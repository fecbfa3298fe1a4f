// What a debugger asks of the core and what it gets back when the core stops for it.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

enum class WatchKind { Write, Read, Access };

struct DebugEvent {
  enum class Kind { None, Breakpoint, Step, Watchpoint, Fault, Request };
  Kind kind = Kind::None;
  std::uint32_t address = 0;  // breakpoint: its PC; watchpoint: the address accessed; fault: the data address
  WatchKind watch = WatchKind::Write;
  bool write = false;        // watchpoint: the access was a write
  std::string fault;         // fault: one of the fault_kind names
};

struct CpuDebugState;

}  // namespace sim
