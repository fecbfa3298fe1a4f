// Skip over periodic wakes: a core asleep in WFI that only the SysTick wakes, to take its
// interrupt and go back to sleep at the same WFI (a tick counted in RAM by a delay loop), goes
// through the same steps every tick. One wake is recorded as it runs (the instructions before
// the exception, in the handler and after it, the blocks it ran, the frame); the next one is
// evaluated with the pass evaluator along that path, from the registers and memory as they
// are. When it changes nothing but counters, the same wake is shown to hold for K ticks with
// the counters at both ends of the range (as for loop passes), and K wakes are applied at
// once: registers, RAM, the SysTick's wraps, instruction and exception counts, the clock, and
// every sleep, wake, entry and return notification at the time and instruction count it would
// have had. K ends before any other scheduled event, the end of the run, a register read that
// may change, and the wake that would take another path. Anything else that happens in the
// recorded wake (a register access, another event, another exception) and nothing is skipped.
//
// Private to sim/cortexm: it meets the core through CoreAccess, and reads the SCS blocks and
// emits the core's notifications it is given. All it holds is derived: a restored board drops
// it (reset()) and records a wake anew.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "cortexm/cycle_state.h"
#include "flash_fetch.h"
#include "kernel/signal.h"
#include "kernel/sim_time.h"
#include "pass_eval.h"

namespace sim {

class CoreAccess;
class Nvic;
class Scb;
class SysTick;

class WakeSkip {
 public:
  // The core's notifications a skipped wake emits as the wakes would have.
  struct Listeners {
    Signal<bool, bool>& sleep_changed;
    Signal<unsigned>& exception_entered;
    Signal<unsigned>& exception_returned;
  };

  WakeSkip(CoreAccess& core, Nvic& nvic, Scb& scb, SysTick& systick, Listeners listeners);
  ~WakeSkip();

  // Asleep in run_until's loop, with the run to end at `t`: skips the SysTick wakes it can
  // prove before then. False when it did not (the caller sleeps to the next event).
  bool skip(Picos t);
  // What the core does while a wake is being recorded (CoreAccess::hook_wake_recording says
  // when): tells the recording.
  void note_block(std::uint32_t addr, std::uint16_t count) {  // every block: inline
    Watch& w = *w_;
    if (w.block_count == w.blocks.size()) {
      w.overflow = true;
      return;
    }
    w.blocks[w.block_count++] = {addr, count};
  }
  void note_entry(unsigned exc, std::uint32_t return_address, std::uint32_t sp, std::uint32_t frame,
                  std::uint32_t stacked_xpsr, std::uint32_t exc_return, bool extended);
  void note_return();
  void note_woke();
  // Asleep with `next` the next event: the earliest time the core may act (Cpu::acts_no_sooner_than).
  Picos acts_no_sooner_than(Picos now, Picos next);
  bool quiet_through(Picos t) const;
  // Drops the recording (a reset of the core, a restored state).
  void reset();

 private:
  // What is recorded of one wake from WFI, and the recorded wake the skips follow.
  struct Watch {
    static constexpr std::size_t kMaxBlocks = 64;
    static constexpr unsigned kMaxInstructions = 2048;

    // The sleep the watch started at.
    std::uint32_t sleep_pc = 0;
    std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
    Picos wrap = 0;  // the SysTick wrap that is to end the sleep
    std::uint64_t hz = 0;
    std::uint64_t instructions = 0, cycles = 0, events = 0, wraps = 0, accesses = 0, exceptions = 0, tail_chains = 0,
                  fast_forwarded = 0, slices = 0, epoch = 0;

    // What the wake did.
    unsigned entries = 0, returns = 0;
    unsigned exc = 0;
    std::uint32_t return_address = 0, sp = 0, frame = 0, stacked_xpsr = 0, exc_return = 0;
    bool extended = false;
    bool wake_reported = false;
    bool entry_before_wake = false;  // taken as the core woke, before the wake was reported
    std::uint64_t entry_instructions = 0, return_instructions = 0;
    std::uint64_t entry_cycles = 0, return_cycles = 0;
    Picos entry_time = 0, return_time = 0;
    std::array<std::pair<std::uint32_t, std::uint16_t>, kMaxBlocks> blocks{};
    std::size_t block_count = 0;
    bool overflow = false;

    // The recorded wake, kept while the core stays at the sleep after it (a skip ends there too).
    bool recorded = false;
    std::uint64_t recording = 0;  // counts the recordings made
    ff::WakeShape shape;
    std::uint64_t total = 0, slices_per_wake = 0;
    // Its cycles: to the entry, to the return and in all (the instructions' under instruction timing).
    std::uint64_t entry_c = 0, return_c = 0, total_c = 0;
    Picos run = 0, entry_offset = 0, return_offset = 0;  // from the wrap
    bool entry_first = false;
    std::array<std::pair<std::uint32_t, std::uint16_t>, kMaxBlocks> path{};
    std::size_t path_count = 0;
    std::uint64_t at_instructions = 0, at_events = 0, at_accesses = 0, at_exceptions = 0, at_epoch = 0;

    // Wakes whose evaluation failed are tried less and less often.
    unsigned level = 0, wait = 0;

    std::array<std::uint32_t, 4096> trace{};
  };
  enum class Result { Skipped, NotNow, Failed };
  // The cycles of the wake along `trace` (the evaluation's), from the last instruction before it
  // and the code memory as `carry` and `fetch` have them, which move on; false when they are not
  // those `w` recorded (the code memory was not as it is now).
  bool wake_cycles(const Watch& w, CycleState::Carry& carry, FlashFetch::Probe& fetch) const;
  bool skippable() const;
  void start_watch();
  bool matches() const;
  bool record();
  void set_watching(bool on);
  bool still_at_recorded_sleep() const;
  bool on_recorded_sleep() const;
  // With `plan`, only works out how many wakes could be skipped before `t` and stores it there;
  // `hint`, when not 0, is where the last such plan found the wait to end (tried first).
  Result skip_recorded(Picos t, std::int64_t* plan = nullptr, std::int64_t hint = 0);

  CoreAccess& core_;
  Nvic& nvic_;
  Scb& scb_;
  SysTick& systick_;
  Listeners listeners_;
  std::unique_ptr<Watch> w_;
  std::unique_ptr<ff::PassResult> first_, range_;  // evaluation results, reused
  bool watching_ = false;                          // a wake is being recorded (the core's block hook has a copy)
  // acts_no_sooner_than() for the recording it was worked out on.
  std::uint64_t quiet_recording_ = 0;
  Picos quiet_until_ = 0;
  std::uint64_t quiet_wrap_ = 0;  // the SysTick wrap (counted from reset) quiet_until_ is at
};

}  // namespace sim
