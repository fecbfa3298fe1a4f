// The debugger's control of the core: breakpoints, single steps, watchpoints, halts and trapped
// faults, all stopping on instruction boundaries without moving the clock off the instruction
// count. Reached through Cpu::debugger(); it meets the core only through CoreAccess.
//
// Stops fall on instruction boundaries; simulated time stands still while stopped and still
// counts exactly the instructions that ran, so a run that is only stopped and continued keeps
// the times of a run without a debugger. A watchpoint stops right after the instruction that
// made the access, in that instruction's context.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cortexm/fault.h"
#include "kernel/sim_time.h"
#include "kernel/state_io.h"

namespace sim {

class CoreAccess;

enum class WatchKind { Write, Read, Access };

struct DebugEvent {
  // Bkpt: the firmware's BKPT instruction, a halting debug event (the PC stays on it).
  enum class Kind { None, Breakpoint, Step, Watchpoint, Fault, Request, Bkpt };
  Kind kind = Kind::None;
  std::uint32_t address = 0;  // breakpoint: its PC; watchpoint: the address accessed; fault: the data address
  WatchKind watch = WatchKind::Write;
  bool write = false;  // watchpoint: the access was a write
  std::string fault;   // fault: one of the fault_kind names
};

class DebugControl {
 public:
  static constexpr std::uint32_t kNone = 0xFFFF'FFFF;
  static constexpr std::uint64_t kNoCount = ~std::uint64_t{0};

  struct Watch {
    std::uint32_t addr = 0, len = 0;
    WatchKind kind = WatchKind::Write;
    bool mmio = false;
  };
  // Everything the debugger's control keeps between runs, in one place.
  struct ModelState {
    std::vector<std::uint32_t> breakpoints;  // sorted
    std::vector<Watch> watches;
    bool trap_faults = false;
    bool watch_before = false;

    // Stop and resume.
    DebugEvent event;     // a stop due, kind None while none is
    DebugEvent reported;  // the last stop the run ended with
    bool halt_requested = false;
    bool resumed_from_stop = false;  // the next run starts at the PC of a debugger stop
    std::uint32_t skip_bp = kNone;   // a breakpoint the first block of the run steps over
    bool stepping = false;
    bool step_armed = false;  // the step's cut is set up
    unsigned step_blocks = 0;
    std::uint32_t step_pc = 0, step_end = 0;
    std::uint32_t until = 0;  // the instruction a block is cut at (a breakpoint inside it, or a step's end)

    // A stop inside a block keeps the cycles run in its slice apart, with the slice's start, so
    // that the rest of the block runs in that slice as it would have without the stop: the same
    // times, and no block boundary where there was none.
    std::uint64_t carry = 0;
    Picos carry_base = 0;
    std::uint32_t carry_pc = 0;
    std::uint64_t carry_hz = 0;
    std::uint64_t carried_in = 0;  // carried cycles at the start of the running slice
    // The instructions of the cut part, beside its cycles (the same count under instruction timing).
    std::uint64_t carry_insns = 0, carried_in_insns = 0;
    bool continuing = false;  // the next block is the rest of a cut block

    // A trapped fault, taken when the run goes on from it.
    bool fault_pending = false;
    RaisedFault fault;

    // A stop at an instruction count (a debugger going back re-runs to a point before it):
    // before the instruction that takes the count past it. kNoCount: none.
    std::uint64_t stop_at_count = kNoCount;

    bool armed() const { return !breakpoints.empty() || stepping || stop_at_count != kNoCount; }
  };

  explicit DebugControl(CoreAccess& core);
  ~DebugControl();
  DebugControl(const DebugControl&) = delete;
  DebugControl& operator=(const DebugControl&) = delete;

  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  // Watchpoints on RAM (memory hooks) or on peripheral registers (bus accesses of the core);
  // they stop right after the instruction that made the access (an access the decoder cannot
  // place stops at the end of its block). False for a range that is empty, wraps past the end
  // of the address space, or that nothing can be watched in.
  bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  // Before: a watchpoint stops on the instruction that makes the access, the access not made
  // (memory and registers as before it), as GDB expects of an ARM target: it steps over that
  // instruction itself and shows the stop after it. A watched access that is not the first of
  // its instruction (a later word of an STM) stops after it even so. Off (the default): right
  // after the instruction.
  void set_watch_stops_before(bool on) { s_.watch_before = on; }
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void clear_points();
  // The next run_until returns Debug at once (the debugger's halt).
  void request_stop();
  // The next run_until runs one instruction (entering a pending exception first, as the core
  // would) and returns Debug.
  void single_step();
  // The runs from now stop (Debug, a Step event) where the instruction count is `count`, before
  // the instruction that would take it further (after an exception entered there); at once
  // when it is there already. kNoCount: no such stop.
  void stop_at_count(std::uint64_t count);
  // The breakpoints and watchpoints as they are, and all of them put back from such a list (a
  // re-run that is not to stop at them takes them away for its time).
  struct Points {
    std::vector<std::uint32_t> breakpoints;
    std::vector<Watch> watches;
  };
  Points points() const { return {s_.breakpoints, s_.watches}; }
  void set_points(const Points& p);
  // While on, a fault of the core stops with Debug at the faulting instruction; continuing
  // from there takes the fault as the core would have.
  void set_trap_faults(bool on) { s_.trap_faults = on; }
  const DebugEvent& event() const { return s_.reported; }
  // Simulated time of the next instruction (a stop inside a block keeps its cycles apart).
  Picos time() const;
  // Memory as the debugger writes it: flash too (the code caches of that range are dropped),
  // and peripheral registers through the bus. False where nothing is mapped.
  bool write_mem(std::uint32_t addr, const void* data, std::size_t size);
  // Memory as the debugger reads it, peripheral registers through their side-effect-free peek;
  // the bytes read up to the first that cannot be.
  std::size_t read_mem(std::uint32_t addr, void* out, std::size_t size);

  const ModelState& model_state() const { return s_; }
  // Saves or restores the run state: a stop due or reported, a step under way, a cut block and
  // its carried cycles, a trapped fault. The breakpoints, watchpoints, a stop at a count and the settings belong to
  // the session and stay as they are.
  void snapshot(StateIo& io);

  // The core's hook points (the Cpu calls them; a debugger has no use for them).
  // What the core's block hook asks first, kept up to date with the state (derived).
  bool hot() const { return hot_; }            // breakpoints, a step or a cut block
  bool watching() const { return watching_; }  // the above or watchpoints: no passes skipped
  bool stop_due() const { return s_.event.kind != DebugEvent::Kind::None; }
  bool needs_control() const { return hot_ || s_.halt_requested || s_.event.kind != DebugEvent::Kind::None; }
  // Before a run: settle what the last stop left.
  void resume(bool executing, bool stopped);
  // At the top of the run loop: a stop to report ends the run.
  bool take_stop();
  // Before a block runs; true stops the run before it.
  bool block(std::uint32_t addr, std::uint32_t size);
  // The end of a slice: the cycles that go on the clock now.
  struct SliceEnd {
    bool plain;  // ended without an error and not by a stop of the core's
    std::uint64_t cycles, block_start;
    std::uint64_t insns;  // the instructions the slice ran (beside its cycles)
    std::uint32_t block_addr, block_size;
    std::uint64_t hz;
    Picos base;  // the slice's start
  };
  std::uint64_t timed_cycles(const SliceEnd& end);
  // A watchpoint stopped the engine inside its last block: finishes the instruction that made
  // the access and gives how many instructions of the block ran, up to and with that
  // instruction. nullopt for any other end of a slice.
  std::optional<unsigned> watch_stop_index();
  // A fault the core raises; true when the debugger traps it instead.
  bool trap_fault(const RaisedFault& f);
  // The firmware's BKPT at `pc`: with a debugger attached (faults trapped) the core halts on
  // it, as halting debug does; false without one (the core faults).
  bool bkpt(std::uint32_t pc);
  // A RAM or register access of the core (watchpoints); `value` is a write's. False: the access
  // is held back (a register's, by a watchpoint that stops before it).
  bool watch_hit(std::uint32_t addr, unsigned size, bool write, std::uint32_t value = 0);
  // The core was reset.
  void reset();
  bool armed() const { return s_.armed(); }
  // The next block is the rest of a cut block (once: the block hook takes it).
  bool continuing() const { return s_.continuing; }
  bool take_continuing() { return std::exchange(s_.continuing, false); }
  // A slice starts: the cycles of a cut block's first part it starts with (and its instructions).
  std::uint64_t start_slice(std::uint64_t& insns) {
    insns = s_.carried_in_insns = s_.continuing ? std::exchange(s_.carry_insns, 0) : 0;
    return s_.carried_in = s_.continuing ? std::exchange(s_.carry, 0) : 0;
  }
  std::uint64_t carried_in() const { return s_.carried_in; }
  std::uint64_t carried_in_insns() const { return s_.carried_in_insns; }
  // Where the slice that runs the rest of a cut block starts.
  Picos carry_base() const { return s_.carry_base; }
  // The address a block is cut at (0: none).
  std::uint32_t cut_at() const { return s_.until; }
  bool traps_faults() const { return s_.trap_faults; }

 private:
  struct WatchStop;  // a watched access whose instruction is to be finished (debug_control.cpp)
  void drop_cut();
  void update_mmio_watch();
  void update_memory_hook();
  void update_flags();
  bool can_finish(const WatchStop& w) const;
  void finish(const WatchStop& w);

  CoreAccess& core_;
  ModelState s_;
  // Derived, inside one run: the stop of a watchpoint under way, and where it left off.
  std::unique_ptr<WatchStop> watch_stop_;
  bool watch_cut_ = false;
  bool watch_cut_last_ = false;
  std::uint32_t watch_cut_pc_ = 0;
  bool hot_ = false, watching_ = false;
  bool delivering_fault_ = false;
  bool host_access_ = false;  // the debugger's own bus access: no watchpoint
  bool mmio_hooked_ = false;
  // While a watchpoint is on memory: the engine's hook on every access to memory, so that each
  // is placed at its instruction in turn and a watched one is never put on an earlier
  // instruction of its block that would have made the same access.
  std::optional<std::size_t> memory_hook_;
};

}  // namespace sim
