// What the core records of one wake from WFI for the skip over periodic wakes
// (cpu_wake_skip.cpp); not part of its interface.
#pragma once
#include <array>
#include <cstdint>
#include <utility>

#include "cortexm/cpu.h"
#include "pass_eval.h"

namespace sim {

struct Cpu::WakeWatch {
  static constexpr std::size_t kMaxBlocks = 64;
  static constexpr unsigned kMaxInstructions = 2048;

  // The sleep the watch started at.
  std::uint32_t sleep_pc = 0;
  std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
  Picos wrap = 0;  // the SysTick wrap that is to end the sleep
  std::uint64_t hz = 0;
  std::uint64_t instructions = 0, events = 0, wraps = 0, accesses = 0, exceptions = 0, tail_chains = 0,
                fast_forwarded = 0, slices = 0, epoch = 0;

  // What the wake did.
  unsigned entries = 0, returns = 0;
  unsigned exc = 0;
  std::uint32_t return_address = 0, sp = 0, frame = 0, stacked_xpsr = 0, exc_return = 0;
  bool extended = false;
  bool wake_reported = false;
  bool entry_before_wake = false;  // taken as the core woke, before the wake was reported
  std::uint64_t entry_instructions = 0, return_instructions = 0;
  Picos entry_time = 0, return_time = 0;
  std::array<std::pair<std::uint32_t, std::uint16_t>, kMaxBlocks> blocks{};
  std::size_t block_count = 0;
  bool overflow = false;

  // The recorded wake, kept while the core stays at the sleep after it (a skip ends there too).
  bool recorded = false;
  std::uint64_t recording = 0;  // counts the recordings made
  ff::WakeShape shape;
  std::uint64_t total = 0, slices_per_wake = 0;
  Picos run = 0, entry_offset = 0, return_offset = 0;  // from the wrap
  bool entry_first = false;
  std::array<std::pair<std::uint32_t, std::uint16_t>, kMaxBlocks> path{};
  std::size_t path_count = 0;
  std::uint64_t at_instructions = 0, at_events = 0, at_accesses = 0, at_exceptions = 0, at_epoch = 0;

  // Wakes whose evaluation failed are tried less and less often.
  unsigned level = 0, wait = 0;

  std::array<std::uint32_t, 4096> trace{};
};

}  // namespace sim
