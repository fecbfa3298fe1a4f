// The faults the core raises: what the run records of each, and the names of their kinds.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/sim_time.h"

namespace sim {

struct FaultReport {
  Picos time = 0;
  std::uint32_t pc = 0;       // the faulting instruction
  std::uint32_t address = 0;  // the data or fetch address, or the bad EXC_RETURN value
  std::string kind;           // one of the fault_kind names
};

namespace fault_kind {
inline constexpr const char* kUnmappedRead = "unmapped read";
inline constexpr const char* kUnmappedWrite = "unmapped write";
inline constexpr const char* kUnmappedFetch = "unmapped fetch";
inline constexpr const char* kFlashWrite = "write to flash";
inline constexpr const char* kUndefined = "undefined instruction";
inline constexpr const char* kNoCoprocessor = "FP instruction with the FPU disabled in CPACR";
inline constexpr const char* kBadExcReturn = "bad EXC_RETURN";
inline constexpr const char* kStacking = "stacking error";
inline constexpr const char* kUnstacking = "unstacking error";
inline constexpr const char* kVectorRead = "vector table read error";
inline constexpr const char* kBreakpoint = "breakpoint";
inline constexpr const char* kSvcEscalated = "SVC at a priority that cannot take it";
inline constexpr const char* kInvalidState = "invalid state";
inline constexpr const char* kDivideByZero = "divide by zero";
inline constexpr const char* kUnaligned = "unaligned access";
inline constexpr const char* kLockup = "lockup";
}  // namespace fault_kind

// A fault as the core raises it: which, where, the exception it is for and the status bits it
// sets (CFSR and HFSR, named by the SCB's register declarations).
struct RaisedFault {
  const char* kind = nullptr;  // a fault_kind name
  std::uint32_t pc = 0;        // the faulting instruction
  std::uint32_t address = 0;
  unsigned target = 0;  // the exception it raises unless escalated
  std::uint32_t cfsr = 0, hfsr = 0;
  std::uint32_t return_address = 0;
};

}  // namespace sim
