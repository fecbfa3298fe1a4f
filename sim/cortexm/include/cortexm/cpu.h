// The STM32L432's Cortex-M4F: Unicorn runs the instructions; memory, the peripheral bus, the
// system control space (NVIC, SCB, SysTick, FPU control), exception entry and return, faults
// and the virtual clock are ours.
//
// Time: one executed instruction is one core cycle at the HCLK the clock model gives. The
// CPU runs in slices that end when the next scheduled event is due; instructions are counted
// per translated block, so models see the time of the current block.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cortexm/cpu_debug.h"
#include "kernel/diagnostics.h"
#include "cortexm/elf_image.h"
#include "cortexm/dwt.h"
#include "cortexm/fpu_control.h"
#include "kernel/mmio.h"
#include "cortexm/mmio_router.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "cortexm/systick.h"

struct uc_struct;

namespace sim::ff {
struct PassResult;
}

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
inline constexpr const char* kLockup = "lockup";
}  // namespace fault_kind

class Cpu {
 public:
  // Debug: a debugger stop (breakpoint, step, watchpoint, trapped fault, request), see debug_event().
  enum class StopReason { TimeReached, Halted, Debug };

  struct Stats {
    std::uint64_t instructions = 0;
    Picos simulated = 0;
    double wall_seconds = 0;  // inside run_until
    std::uint64_t exceptions = 0;
    std::uint64_t tail_chains = 0;
    std::uint64_t slices = 0;
    std::uint64_t fast_forwarded = 0;  // instructions counted by the idle fast-forward, not run
    std::uint64_t wakes_skipped = 0;   // of those, SysTick wakes from WFI applied at once
    double mips() const { return wall_seconds > 0 ? instructions / wall_seconds / 1e6 : 0; }
    double simulated_per_wall() const { return wall_seconds > 0 ? to_seconds(simulated) / wall_seconds : 0; }
  };

  static constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 256 * 1024;
  static constexpr std::uint32_t kSram1Base = 0x2000'0000, kSram1Size = 48 * 1024;
  static constexpr std::uint32_t kSram2Base = 0x1000'0000, kSram2Size = 16 * 1024;
  static constexpr std::uint32_t kSram2Alias = 0x2000'C000;
  static constexpr std::uint64_t kDefaultHclk = 4'000'000;  // MSI after reset

  Cpu(Scheduler& sched, Diagnostics& diag);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Copies the segments into memory by load address. Segments outside flash and RAM are
  // reported as errors and skipped.
  void load(const ElfImage& image);
  // Power-on reset of the core: registers, NVIC, SCB, SysTick; MSP and PC from the table at 0.
  void reset();
  StopReason run_until(Picos t);
  // Ends the current slice at the end of the current block (models call it, e.g. when HCLK changes).
  void yield();
  // Idle fast-forward (on by default): a loop whose passes cannot change anything but counters
  // until the next scheduled event is advanced in whole passes instead of being run; the result
  // is the same as running it, instruction counts included. Off: every instruction runs.
  void set_fast_forward(bool on) { fast_forward_ = on; }
  bool fast_forward() const { return fast_forward_; }
  // The earliest time the core may do anything seen outside it (drive a pin, touch a
  // peripheral): now while it runs; asleep, its next scheduled event, or, in a wait the idle
  // skip has proven to be SysTick wakes alone, the first wake not proven so (or the next other
  // event). Boards sharing an air synchronise on it.
  Picos acts_no_sooner_than();
  // Whether running to `t` would only apply SysTick wakes the idle skip has already proven, as
  // last worked out by acts_no_sooner_than() (asleep, nothing else scheduled up to `t`). Such a
  // run can wait: a later run_until applies all those wakes at once, with the same result.
  bool quiet_through(Picos t) const;
  // Makes the run_until under way return at the present time (a watcher saw what it waited for).
  void end_run() {
    end_run_ = true;
    yield();
  }

  // The HCLK source: one slot, as one clock model (the RCC) provides the core's clock.
  void set_core_clock(std::function<std::uint64_t()> hclk_hz);
  std::uint64_t core_clock_hz() const;

  MmioBus& bus() { return router_; }
  MmioRouter& router() { return router_; }
  IrqLines& irqs() { return nvic_; }
  void trace_mmio(std::string device_filter, std::function<void(const std::string& line)> sink);

  // Memory as the bus masters other than the CPU see it (flash included, no MMIO).
  bool read_mem(std::uint32_t addr, void* out, std::size_t size) const;
  bool write_mem(std::uint32_t addr, const void* data, std::size_t size);
  std::uint32_t read_u32(std::uint32_t addr) const;
  void write_u32(std::uint32_t addr, std::uint32_t value);

  std::uint32_t pc() const;
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t value);
  unsigned ipsr() const;
  std::uint64_t instructions() const { return instructions_ + (in_slice_ ? cycles_ : 0); }
  const std::vector<FaultReport>& faults() const { return faults_; }
  // Executing: runs instructions. Sleeping: in WFI (or sleep-on-exit) until an interrupt.
  // Halted: the simulation cannot go on (core clock 0, a WFI nothing can end). LockedUp: a
  // fault the core cannot take (ARMv7-M lockup); only a reset ends it.
  enum class CoreState { Executing, Sleeping, Halted, LockedUp };
  CoreState state() const { return state_; }
  bool halted() const { return stopped(); }
  bool sleeping() const { return state_ == CoreState::Sleeping; }
  Stats stats() const;

  // What the core tells (kernel/signal.h: any number of listeners, each a Connection).
  // After an exception is entered (tail-chains included), and after one returns.
  Signal<unsigned> exception_entered;
  Signal<unsigned> exception_returned;
  // The firmware requested a system reset (AIRCR.SYSRESETREQ), before the core resets: the
  // board resets its peripherals there.
  Signal<> system_reset_requested;
  // The core goes to sleep (WFI, sleep-on-exit) or wakes, at the simulated time it does;
  // `deep` is SCR.SLEEPDEEP as the core goes to sleep.
  Signal<bool, bool> sleep_changed;

  // Debugger support (cpu_debug.cpp). Stops fall on instruction boundaries; simulated time
  // stands still while stopped and still counts exactly the instructions that ran, so a run
  // that is only stopped and continued keeps the times of a run without a debugger.
  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  // Watchpoints on RAM (memory hooks) or on peripheral registers (bus accesses of the core);
  // they stop at the end of the block that made the access.
  bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void clear_debug_points();
  // The next run_until returns Debug at once (the debugger's halt).
  void request_debug_stop();
  // The next run_until runs one instruction (entering a pending exception first, as the core
  // would) and returns Debug.
  void single_step();
  // While on, a fault of the core stops with Debug at the faulting instruction; continuing
  // from there takes the fault as the core would have.
  void set_trap_faults(bool on);
  const DebugEvent& debug_event() const;
  // Simulated time of the next instruction (a stop inside a block keeps its cycles apart).
  Picos debug_time() const;
  // Memory as the debugger writes it: flash too (the code caches of that range are dropped),
  // and peripheral registers through the bus. False where nothing is mapped.
  bool debug_write_mem(std::uint32_t addr, const void* data, std::size_t size);
  // Memory as the debugger reads it, peripheral registers through their side-effect-free peek;
  // the bytes read up to the first that cannot be.
  std::size_t debug_read_mem(std::uint32_t addr, void* out, std::size_t size);

  Nvic& nvic() { return nvic_; }
  Scb& scb() { return scb_; }
  SysTick& systick() { return systick_; }
  FpuControl& fpu() { return fpu_; }
  Dwt& dwt() { return dwt_; }

 private:
  struct BlockInfo {
    std::uint32_t size = 0;
    std::uint16_t count = 0;
    std::int16_t fp_offset = -1;  // byte offset of the first FP instruction, -1 none
    bool it_open = false;         // ends inside an IT block that starts in it
    // Idle fast-forward: a block seen again within kMaxPass instructions may head a loop; one
    // that does not qualify is probed less and less often (2^level - 1 sightings let pass).
    std::uint8_t level = 0;
    std::uint16_t wait = 0;
    std::uint32_t seen = 0;  // low bits of the instruction count when last seen
  };
  struct PageContext {
    Cpu* cpu;
    std::uint32_t page;
  };

  // Unicorn callbacks.
  static void hook_block(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
  static void hook_intr(uc_struct* uc, std::uint32_t intno, void* self);
  static bool hook_invalid(uc_struct* uc, void* self);
  static bool hook_unmapped(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value, void* self);
  static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* ctx);
  static void mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* ctx);

  void on_block(std::uint32_t addr, std::uint32_t size);
  void on_intr(std::uint32_t intno);
  bool on_invalid();
  void map_page(std::uint32_t page);
  void map_core_blocks();

  BlockInfo decode_block(std::uint32_t addr, std::uint32_t size) const;
  std::uint32_t data_fault_pc(std::uint32_t address) const;
  const std::uint8_t* host_ptr(std::uint32_t addr, std::size_t size) const;
  std::uint8_t* host_ptr(std::uint32_t addr, std::size_t size);

  // Why the current slice ended, when it was not the emulator's own error or a WFI; the
  // higher value wins when several reasons come in one slice.
  enum class SliceStop : std::uint8_t { Unexplained, Ours, SleepOnExit };
  void note_stop(SliceStop why) { slice_stop_ = std::max(slice_stop_, why); }
  bool stopped() const { return state_ == CoreState::Halted || state_ == CoreState::LockedUp; }

  void run_slice(Picos end);
  void begin_slice(Picos end);
  enum class InPlace { Leave, Continue, Redirected };
  InPlace continue_slice(std::uint32_t addr);
  void finish_slice(int err);
  void emulator_fault(int err, std::uint32_t at);
  void sync_time();
  std::uint64_t cycles_until(Picos t) const;
  void request_stop();
  void update_watch();
  void take_pending();
  void do_system_reset();

  // Exception model.
  int execution_priority() const;
  int mask_priority(bool ignore_primask) const;
  bool can_preempt(unsigned exc) const;
  bool enter_exception(unsigned exc, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  bool tail_chain(std::uint32_t exc_return);
  std::optional<std::uint32_t> handler_vector(unsigned exc);
  void enter_handler(unsigned exc, std::uint32_t nzcv);
  void set_it_state(std::uint8_t it);
  void refresh_mode();
  void raise_fault(const char* kind, std::uint32_t pc, std::uint32_t address, unsigned target,
                   std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t return_address);
  void lockup(const std::string& why);
  void cpacr_changed();

  // Skip over periodic wakes (cpu_wake_skip.cpp).
  struct WakeWatch;
  bool skip_wakes(Picos t);
  bool wake_skippable() const;
  void watch_wake();
  bool wake_matches() const;
  bool record_wake();
  bool still_at_recorded_sleep() const;
  bool on_recorded_sleep() const;
  enum class WakeSkip { Skipped, NotNow, Failed };
  // With `plan`, only works out how many wakes could be skipped before `t` and stores it there;
  // `hint`, when not 0, is where the last such plan found the wait to end (tried first).
  WakeSkip skip_recorded_wakes(Picos t, std::int64_t* plan = nullptr, std::int64_t hint = 0);
  void note_wake_block(std::uint32_t addr, std::uint16_t count);
  void note_wake_entry(unsigned exc, std::uint32_t return_address, std::uint32_t sp, std::uint32_t frame,
                       std::uint32_t stacked_xpsr, std::uint32_t exc_return, bool extended);
  void note_wake_return();

  // Idle fast-forward (cpu_fast_forward.cpp).
  static constexpr std::uint32_t kMaxPass = 512;
  enum class SkipOutcome { Skipped, TooShort, Never };
  class PassView;
  void probe_loop(std::uint32_t addr, BlockInfo& head);
  SkipOutcome skip_passes(std::uint32_t addr);

  // Debugger hook points (cpu_debug.cpp).
  void debug_resume();
  bool debug_stopped();
  bool debug_needs_control() const;
  bool debug_block(std::uint32_t addr, std::uint32_t size);
  std::uint64_t debug_timed_cycles(bool ok);
  bool debug_trap_fault(const char* kind, std::uint32_t pc, std::uint32_t address, unsigned target,
                        std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t return_address);
  void debug_reset();
  void drop_cut();
  void drop_code(std::uint32_t begin, std::uint32_t end);
  void debug_watch_hit(std::uint32_t addr, unsigned size, bool write);
  void update_mmio_watch();
  void update_debug_flags();
  static void hook_watch(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value, void* self);

  Scheduler& sched_;
  Diagnostics& diag_;
  uc_struct* uc_ = nullptr;
  std::unique_ptr<std::uint8_t[]> flash_, sram1_, sram2_;
  MmioRouter router_;
  Nvic nvic_;
  Scb scb_;
  SysTick systick_;
  FpuControl fpu_;
  Dwt dwt_;
  std::vector<std::unique_ptr<PageContext>> page_contexts_;
  std::function<std::uint64_t()> hclk_;
  std::unique_ptr<ff::PassResult> pass_first_, pass_range_;  // evaluation results, reused

  // Decoded blocks in flash, indexed by halfword (the alias at 0 shares them).
  std::vector<BlockInfo> flash_blocks_;

  // Run state.
  CoreState state_ = CoreState::Executing;
  SliceStop slice_stop_ = SliceStop::Unexplained;
  bool in_slice_ = false;  // inside uc_emu_start
  bool stop_forced_ = false;  // request_stop() in this slice
  Picos run_target_ = 0;      // end of the running run_until
  std::optional<std::uint32_t> pc_override_;  // the PC while Unicorn's is stale (block hook)
  bool fast_forward_ = true;
  bool translated_ = false;  // Unicorn has translated code (run at least once)
  bool end_run_ = false;
  bool irq_watch_ = false;
  bool fp_denied_ = true;
  bool reset_requested_ = false;
  bool debug_hot_ = false;      // the block hook has debugger work (breakpoints, a step, a cut block)
  bool debug_watching_ = false;  // watchpoints or debugger work: no passes skipped
  std::uint64_t instructions_ = 0;
  Picos slice_base_ = 0;
  Picos slice_end_ = 0;
  std::uint64_t slice_hz_ = kDefaultHclk;
  std::uint64_t last_hz_ = 0;
  std::uint64_t cycles_ = 0;       // counted in this slice, the current block included
  std::uint64_t block_start_ = 0;  // cycles before the current block
  std::uint64_t stop_at_ = 0;      // stop before a block once cycles_ reaches this
  std::uint32_t block_addr_ = 0;
  std::uint32_t block_size_ = 0;
  // Unicorn's ITSTATE is right only at block boundaries, so a data fault inside a block needs
  // the state the block started with. Read only where a block may start inside an IT block.
  std::uint8_t block_it_ = 0;
  bool it_open_ = false;
  bool fp_flush_ = false;
  std::uint32_t fp_flush_block_ = 0, fp_flush_size_ = 0;
  std::uint32_t until_ = 0;        // stop address of the running slice (0xFFFFFFFF: none)
  std::uint32_t exit_ = 0xFFFF'FFFF;  // the exit Unicorn has been given (0xFFFFFFFF: none)
  std::uint32_t fp_stop_ = 0;      // an FP instruction to stop at (FPU disabled), 0 none
  struct MemFault {
    bool valid = false;
    int type = 0;
    std::uint32_t address = 0;
    std::uint32_t pc = 0;
  } mem_fault_;

  std::unique_ptr<CpuDebugState> dbg_;
  std::unique_ptr<WakeWatch> wake_;
  // acts_no_sooner_than() for the recording it was worked out on.
  std::uint64_t quiet_recording_ = 0;
  Picos quiet_until_ = 0;
  std::uint64_t quiet_wrap_ = 0;  // the SysTick wrap (counted from reset) quiet_until_ is at
  bool wake_watching_ = false;  // a wake is being recorded for the skip
  std::uint64_t epoch_ = 0;     // bumped by what a recorded wake cannot account for (debugger, resets)
  std::vector<FaultReport> faults_;
  Stats stats_;
  bool sleep_reported_ = false;
};

}  // namespace sim
