// The STM32L432's Cortex-M4F: Unicorn runs the instructions; memory, the peripheral bus, the
// system control space (NVIC, SCB, SysTick, FPU control, DWT), exception entry and return,
// faults and the virtual clock are ours. The idle fast-forward, the skip over periodic wakes
// and the debugger's control are collaborators that hold their own state and meet the core
// through a narrow interface (CoreAccess, private to sim/cortexm).
//
// Time: core cycles at the HCLK the clock model gives, counted by the timing the core is set
// to (set_timing): the Cortex-M4's cycles (its instruction timings, exception entry and
// return, the wait states of the code memory and of the buses), or one cycle per instruction.
// The CPU runs in slices that end when the next scheduled event is due; cycles and
// instructions are counted per translated block. A register access is timed at its own
// instruction (its block's start plus the cycles before it) and reports, trace lines and
// faults name that instruction's PC; events due by then are served before the access.
// Interrupts are taken between blocks.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cortexm/cycle_state.h"
#include "cortexm/debug_control.h"
#include "cortexm/fault.h"
#include "cortexm/memory_map.h"
#include "cortexm/mmio_router.h"
#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"

struct uc_struct;

namespace sim {

namespace cpu_detail {
class RamStores;
}

class AccessTrack;
struct AccessSite;
class CoreAccess;
class CoreMemory;
class CycleModel;
class Dwt;
class ElfImage;
class FastForward;
class FpuControl;
class Nvic;
class Scb;
class Semihosting;
class SysTick;
class WakeSkip;

class Cpu {
 public:
  // Debug: a debugger stop (breakpoint, step, watchpoint, trapped fault, request), see debugger().
  enum class StopReason { TimeReached, Halted, Debug };
  // Executing: runs instructions. Sleeping: in WFI (or sleep-on-exit) until an interrupt, in WFE
  // until an event or an interrupt taken; without a core clock (the chip's Stop) until the clock
  // is back.
  // Halted: the simulation cannot go on (core clock 0, a WFI nothing can end). LockedUp: a
  // fault the core cannot take (ARMv7-M lockup); only a reset ends it.
  enum class CoreState { Executing, Sleeping, Halted, LockedUp };

  // How time passes as the core runs, a setting: Cycles counts the Cortex-M4's cycles (a
  // board's default), Instructions one cycle for every instruction and nothing else (exceptions
  // take no time, memory and buses have no wait states; a bare Cpu's default, which the core's
  // own tests count in).
  enum class Timing { Cycles, Instructions };

  struct Stats {
    std::uint64_t instructions = 0;
    std::uint64_t cycles = 0;  // the core's own (executing, entering and returning), not asleep
    Picos simulated = 0;
    double wall_seconds = 0;  // inside run_until
    std::uint64_t exceptions = 0;
    std::uint64_t tail_chains = 0;
    std::uint64_t late_arrivals = 0;  // of the entries, those that took over another's stacking
    std::uint64_t slices = 0;
    std::uint64_t fast_forwarded = 0;  // instructions counted by the idle skips, not run
    std::uint64_t wakes_skipped = 0;   // of those, SysTick wakes from WFI applied at once
    // Accesses whose instruction could not be told apart from a later one of its block (the
    // earlier is taken), and accesses no load or store of the block fits (timed at its start).
    std::uint64_t uncertain_sites = 0;
    std::uint64_t unplaced_accesses = 0;
    double mips() const { return wall_seconds > 0 ? instructions / wall_seconds / 1e6 : 0; }
    double simulated_per_wall() const { return wall_seconds > 0 ? to_seconds(simulated) / wall_seconds : 0; }
  };

  // The core's own run state besides what the engine holds (registers, memory: saved through
  // Unicorn), in one place; docs/state.md says what is derived and rebuilt instead.
  struct ModelState {
    CoreState core = CoreState::Executing;
    std::uint64_t instructions = 0;  // run so far (outside a slice; see instructions())
    std::uint64_t cycles = 0;        // the core's cycles so far (outside a slice; see cycles())
    CycleState timing;               // the cycle model's: the last instruction, the flash caches
    Stats stats;                     // instructions and simulated are filled in by stats()
    std::vector<FaultReport> faults;
    bool reset_requested = false;  // AIRCR.SYSRESETREQ or request_reset(), served at the top of the run loop
    bool reset_external = false;   // the reset asked for came from outside the core
    bool event_register = false;   // set by events (exception entry and return, RXEV); WFE clears it
    bool wfe = false;              // asleep in WFE (an event wakes it too)
    bool end_run = false;
    bool sleep_reported = false;  // the sleep state the last sleep_changed told
    std::uint64_t last_hz = 0;    // the HCLK SysTick was last told of
    std::uint32_t fp_stop = 0;    // an FP instruction to stop and fault at (FPU disabled), 0 none
    // Cycle timing: an exception was entered and its handler has not run an instruction yet (a
    // more urgent one arriving now arrives late).
    bool entry_unstarted = false;
  };

  static constexpr std::uint32_t kFlashBase = memory_map::kFlashBase, kFlashSize = memory_map::kFlashSize;
  static constexpr std::uint32_t kSram1Base = memory_map::kSram1Base, kSram1Size = memory_map::kSram1Size;
  static constexpr std::uint32_t kSram2Base = memory_map::kSram2Base, kSram2Size = memory_map::kSram2Size;
  static constexpr std::uint32_t kSram2Alias = memory_map::kSram2Alias;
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
  void yield() { request_stop(); }
  // Idle fast-forward (on by default): a loop whose passes cannot change anything but counters
  // until the next scheduled event is advanced in whole passes instead of being run; the result
  // is the same as running it, instruction counts included. Off: every instruction runs.
  void set_fast_forward(bool on) { hook_.fast_forward = on; }
  bool fast_forward() const { return hook_.fast_forward; }
  // The timing (set before a run; a change takes effect at the next block).
  void set_timing(Timing t);
  Timing timing() const { return timing_; }
  // Under Cycles: the code memory's wait states and accelerator (the chip's FLASH_ACR), and
  // the wait states of each access to a range of addresses (peripheral buses behind their
  // bridges at their prescalers). Both empty at first: no wait states.
  struct FlashTiming {
    unsigned latency = 0;  // wait states of a 64-bit flash read
    bool prefetch = false, icache = false, dcache = false;
  };
  void set_flash_timing(const FlashTiming& f);
  // ICRST / DCRST: the accelerator's caches emptied.
  void flush_flash_caches(bool instruction, bool data);
  struct BusWait {
    std::uint32_t first = 0, last = 0;
    unsigned cycles = 0;
  };
  void set_bus_waits(std::vector<BusWait> waits);
  // The earliest time the core may do anything seen outside it (drive a pin, touch a
  // peripheral): now while it runs; asleep, its next scheduled event, or, in a wait the idle
  // skip has proven to be SysTick wakes alone, the first wake not proven so (or the next other
  // event). Boards sharing an air synchronise on it.
  Picos acts_no_sooner_than();
  // Whether running to `t` would only apply SysTick wakes the idle skip has already proven, as
  // last worked out by acts_no_sooner_than() (asleep, nothing else scheduled up to `t`). Such a
  // run can wait: a later run_until applies all those wakes at once, with the same result.
  bool quiet_through(Picos t) const;
  // A reset of the system from outside the core (a watchdog, the chip leaving Standby): served as
  // AIRCR.SYSRESETREQ is, at the top of the run loop, system_reset_requested first.
  void request_reset() {
    s_.reset_requested = true;
    s_.reset_external = true;
    yield();
  }
  // An event on the core's RXEV input (the chip's EXTI event lines): it ends a WFE.
  void signal_event() { s_.event_register = true; }
  // Makes the run_until under way return at the present time (a watcher saw what it waited for).
  void end_run() {
    s_.end_run = true;
    yield();
  }

  // The HCLK source: one slot, as one clock model (the RCC) provides the core's clock.
  void set_core_clock(std::function<std::uint64_t()> hclk_hz);
  std::uint64_t core_clock_hz() const { return hclk_(); }

  MmioBus& bus() { return router_; }
  MmioRouter& router() { return router_; }
  IrqLines& irqs();
  void trace_mmio(std::string device_filter, std::function<void(const std::string& line)> sink) {
    router_.trace(std::move(device_filter), std::move(sink));
  }

  // Memory as the bus masters other than the CPU see it (flash included, no MMIO).
  bool read_mem(std::uint32_t addr, void* out, std::size_t size) const;
  bool write_mem(std::uint32_t addr, const void* data, std::size_t size);
  std::uint32_t read_u32(std::uint32_t addr) const;
  void write_u32(std::uint32_t addr, std::uint32_t value);

  std::uint32_t pc() const;
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t value);
  unsigned ipsr() const;
  // During a register access: those before its instruction.
  std::uint64_t instructions() const {
    return s_.instructions +
           (slice_.in ? (slice_.accessing ? slice_.access_insns : slice_.insns) - carried_in_insns() : 0);
  }
  // The core's cycles (the same as instructions() under instruction timing); during a register
  // access, those before its instruction.
  std::uint64_t cycles() const {
    return s_.cycles + (slice_.in ? (slice_.accessing ? slice_.access_cycles : slice_.cycles) - carried_in() : 0);
  }
  const std::vector<FaultReport>& faults() const { return s_.faults; }
  CoreState state() const { return s_.core; }
  bool halted() const { return stopped(); }
  bool sleeping() const { return s_.core == CoreState::Sleeping; }
  Stats stats() const;
  // The run state for a save of the board (registers and memory are the engine's).
  const ModelState& model_state() const { return s_; }
  // Saves or restores the core (cpu_snapshot.cpp): the registers, RAM and the flash pages that
  // differ from the image as loaded, the run state, the system control space and the
  // debugger's run state (its breakpoints, watchpoints and settings are the session's: they
  // stay as they are).
  void snapshot(StateIo& io);

  // What the core tells (kernel/signal.h: any number of listeners, each a Connection).
  // After an exception is entered (tail-chains included), and after one returns.
  Signal<unsigned> exception_entered;
  Signal<unsigned> exception_returned;
  // A system reset is served (AIRCR.SYSRESETREQ or request_reset()), before the core resets: the
  // board resets its peripherals there.
  Signal<> system_reset_requested;
  // The core goes to sleep (WFI, sleep-on-exit) or wakes, at the simulated time it does;
  // `deep` is SCR.SLEEPDEEP as the core goes to sleep.
  Signal<bool, bool> sleep_changed;

  // Arm semihosting (BKPT 0xAB) served by `host` (cortexm/semihosting.h); none: such a BKPT is
  // what any other is (a halt under a debugger, else a fault). One slot.
  void set_semihosting(Semihosting* host) { semihosting_ = host; }

  // The debugger's control of the core (cortexm/debug_control.h).
  DebugControl& debugger() { return dbg_; }
  const DebugControl& debugger() const { return dbg_; }

  // The system control space; each block's header says what it offers.
  Nvic& nvic() { return *nvic_; }
  Scb& scb() { return *scb_; }
  SysTick& systick() { return *systick_; }
  FpuControl& fpu() { return *fpu_; }
  Dwt& dwt() { return *dwt_; }

 private:
  class Access;  // the CoreAccess the collaborators get (cpu_access.cpp)
  friend class Access;

  // A decoded block (the block cache of flash, indexed by halfword; derived from the code).
  struct BlockInfo {
    std::uint32_t size = 0;
    std::uint16_t count = 0;
    std::int16_t fp_offset = -1;  // byte offset of the first FP instruction, -1 none
    bool it_open = false;         // ends inside an IT block that starts in it
    // The idle fast-forward's probe of a block of flash: one seen again within kMaxPass
    // instructions may head a loop; one that does not qualify is probed less and less often
    // (2^level - 1 sightings let pass). Flat here: 16 bytes a halfword of flash.
    std::uint8_t level = 0;
    std::uint16_t wait = 0;
    std::uint32_t seen = 0;   // low bits of the instruction count when last seen
    std::uint8_t checks = 0;  // kCheck*: what check_block looks at in it
    CycleBlock timing;        // cycle timing's static part
  };
  // A block holds a divide; an access that must be aligned, on a base that may not be; a word or
  // halfword LDR/STR (UNALIGN_TRP); an FP instruction. None: check_block is not called.
  static constexpr std::uint8_t kCheckDivide = 1, kCheckAligned = 2, kCheckTrapped = 4, kCheckFp = 8;
  static constexpr std::uint32_t kMaxPass = 512;
  // The decoded blocks of flash by halfword (the alias at 0 shares them), in pages made as code
  // in them first runs: a board holds those of the code it runs only.
  class FlashBlocks {
   public:
    BlockInfo& at(std::uint32_t flash_off) {
      auto& page = pages_[flash_off >> kPageShift];
      if (!page) page = std::make_unique<Page>();
      return (*page)[(flash_off >> 1) & (kPerPage - 1)];
    }
    void clear() {
      for (auto& p : pages_) p.reset();
    }
    // Those of the blocks that start in [from, to) (flash offsets).
    void clear(std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t off = from & ~1u; off < to && off < kFlashSize; off += 2)
        if (auto& p = pages_[off >> kPageShift]) (*p)[(off >> 1) & (kPerPage - 1)] = BlockInfo{};
    }

   private:
    static constexpr unsigned kPageShift = 11;  // 2 KB of flash a page
    static constexpr std::uint32_t kPerPage = (1u << kPageShift) / 2;
    using Page = std::array<BlockInfo, kPerPage>;
    std::array<std::unique_ptr<Page>, (kFlashSize >> kPageShift)> pages_;
  };
  struct PageContext {
    Cpu* cpu;
    std::uint32_t page;
  };
  // Why the current slice ended, when it was not the emulator's own error or a WFI; the
  // higher value wins when several reasons come in one slice.
  enum class SliceStop : std::uint8_t { Unexplained, Ours, SleepOnExit, Wfe };
  // The running slice: set up by begin_slice, gone by the end of run_until (nothing of it
  // outlives a run).
  struct Slice {
    bool in = false;           // inside uc_emu_start
    bool stop_forced = false;  // request_stop() in this slice
    SliceStop stop = SliceStop::Unexplained;
    bool it_open = false;           // the current block may start inside an IT block
    bool flush = false;             // the block at flush_block is to be translated again (fp_stop)
    std::uint64_t cycles = 0;       // counted in this slice, the current block included
    std::uint64_t block_start = 0;  // cycles before the current block
    std::uint64_t insns = 0;        // instructions counted in this slice, the current block included
    std::uint64_t block_insns = 0;  // instructions before the current block
    // Cycles the current block added besides its static ones (a divide, a bus access), up to
    // now; the refill its last instruction's cycles include (an exception return takes it back).
    std::uint64_t block_dyn = 0;
    std::uint8_t last_refill = 0;
    std::uint64_t stop_at = 0;  // stop before a block once cycles reaches this
    std::uint64_t hz = kDefaultHclk;
    Picos ps_per_cycle = 0;  // a cycle of hz in whole picoseconds (0: not whole)
    Picos base = 0, end = 0;
    Picos run_target = 0;  // end of the running run_until
    std::uint32_t block_addr = 0, block_size = 0;
    // Unicorn's ITSTATE is right only at block boundaries, so a data fault inside a block needs
    // the state the block started with. Read only where a block may start inside an IT block.
    std::uint8_t block_it = 0;
    std::uint32_t flush_block = 0, flush_size = 0;
    std::uint32_t until = 0;     // stop address of the running slice (0xFFFFFFFF: none)
    std::uint32_t split_at = 0;  // the next slice stops at this instruction (check_block), 0 none
    // The current block's divides past their best case: the instructions before each and its
    // extra cycles (the last one kept takes those of any more).
    std::array<std::pair<std::uint16_t, std::uint16_t>, 4> divides{};
    std::uint8_t divide_count = 0;
    std::optional<RaisedFault> fault;          // of the instruction the slice stopped at (check_block)
    std::optional<std::uint32_t> pc_override;  // the PC while Unicorn's is stale (block hook, an access)
    // The access under way (a register access, a watched RAM access): the cycles before its
    // instruction; whether the last access of this block has been placed (AccessTrack has it).
    bool accessing = false;
    bool access_placed = false;  // the access under way has its instruction
    bool site_known = false;
    std::uint64_t access_cycles = 0, access_insns = 0;
    struct MemFault {
      bool valid = false;
      int type = 0;
      std::uint32_t address = 0;
      std::uint32_t pc = 0;
    } mem_fault;
  };

  // Unicorn callbacks.
  static void hook_block(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
  static void hook_intr(uc_struct* uc, std::uint32_t intno, void* self);
  static bool hook_invalid(uc_struct* uc, void* self);
  static bool hook_unmapped(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value, void* self);
  static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* ctx);
  static void mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* ctx);

  void on_block(std::uint32_t addr, std::uint32_t size);
  // A register access of the core's (from an MMIO callback): placed at its instruction, timed
  // there, with the events due by then served first; end_access after the bus has answered.
  void begin_access(std::uint32_t addr, unsigned size, bool store, std::uint32_t value);
  void end_access(std::uint32_t addr, std::uint32_t load_value, std::optional<std::uint32_t> outer_pc);
  // The instruction of the running block that made an access; nullopt when none fits.
  const AccessSite* place_access(std::uint32_t addr, unsigned size, bool store, std::optional<std::uint32_t> value);
  std::uint64_t carried_in() const;
  std::uint64_t carried_in_insns() const;
  // The cycles and instructions of the slice up to the start of the current block's
  // instruction `index` (its cycles before it, and what the block added so far).
  std::pair<std::uint64_t, std::uint64_t> counts_at(unsigned index) const;
  // Cycles the core spends outside instructions (exception entry and return): on the slice
  // inside one, else on the clock and the count at once.
  void charge(unsigned cycles);
  bool cycle_timed() const { return timing_ == Timing::Cycles; }
  void on_intr(std::uint32_t intno);
  bool on_invalid();
  void map_page(std::uint32_t page);
  void map_core_blocks();
  BlockInfo decode_block(std::uint32_t addr, std::uint32_t size, bool cached);
  // The block about to run (cpu_checks.cpp): true when it must not run now (the engine stops
  // before it), for a new FP context, a trap raised as the slice ends, or a cut before one of
  // its instructions. It notes the block's divides' extra cycles.
  // `checks` (kCheck*) not 0; the current block's divides are none yet.
  bool check_block(std::uint32_t addr, std::uint32_t size, std::uint8_t checks);
  // Its instructions, for those of the checks that apply now.
  bool scan_block(std::uint32_t addr, std::uint32_t size, bool divides, bool aligned, bool fp_new);
  static std::uint8_t block_checks(const std::uint8_t* code, std::uint32_t size);
  void new_fp_context();
  // The current block's divides' extra cycles before its instruction `index`.
  unsigned divide_cycles_before(unsigned index) const { return slice_.divide_count == 0 ? 0u : divides_before(index); }
  unsigned divides_before(unsigned index) const;
  // The instruction of the block that faulted on `address`: its PC and the instructions before
  // it (the block's start when none fits).
  std::pair<std::uint32_t, std::uint16_t> data_fault_site(std::uint32_t address, bool store);
  void drop_code(std::uint32_t begin, std::uint32_t end);
  void save_registers(StateIo& io);
  void save_memory(StateIo& io);
  void keep_loaded_flash();

  // Running.
  void note_stop(SliceStop why) { slice_.stop = std::max(slice_.stop, why); }
  bool stopped() const { return s_.core == CoreState::Halted || s_.core == CoreState::LockedUp; }
  void request_stop();
  void stop_engine();
  void run_slice(Picos end);
  void begin_slice(Picos end, Picos base);
  enum class InPlace { Leave, Continue, Redirected };
  InPlace continue_slice(std::uint32_t addr);
  void finish_slice(int err);
  void emulator_fault(int err, std::uint32_t at, std::uint32_t fault_pc);
  void sync_time();
  // The instructions before `at` in the block under way (the block's own count when it is none
  // of them).
  std::uint16_t index_in_block(std::uint32_t at) const;
  std::uint64_t cycles_until(Picos t) const;
  void update_watch();
  void take_pending();
  void wake();
  void do_system_reset();

  // Exception model (cpu_exceptions.cpp) and faults (cpu_faults.cpp).
  int execution_priority() const;
  int mask_priority(bool ignore_primask) const;
  bool can_preempt(unsigned exc) const;
  bool enter_exception(unsigned exc, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  bool tail_chain(std::uint32_t exc_return);
  void late_arrival(unsigned exc);
  void set_lazy_fp(bool pending);
  std::optional<std::uint32_t> handler_vector(unsigned exc);
  void enter_handler(unsigned exc, std::uint32_t nzcv);
  void set_it_state(std::uint8_t it);
  void refresh_mode();
  void raise_fault(const RaisedFault& f);
  void lockup(const std::string& why);

  Scheduler& sched_;
  Diagnostics& diag_;
  uc_struct* uc_ = nullptr;
  // What the block hook reads on every block besides the slice, side by side: the setting of
  // the skips, and copies of what the debugger and the wake skip tell through CoreAccess, of
  // the NVIC (an interrupt may pre-empt) and of CPACR (FP instructions fault). Derived.
  struct HookFlags {
    bool fast_forward = true;  // the idle skip and the wake skip are on (a setting)
    bool debug_hot = false;
    bool debug_watching = false;
    bool wake_watching = false;
    bool irq_watch = false;
    bool fp_denied = true;
    bool lazy_fp = false;  // FPCCR.LSPACT: the next FP instruction saves a frame's FP part
  };
  HookFlags hook_;
  Slice slice_;
  ModelState s_;
  std::unique_ptr<CoreMemory> mem_;
  MmioRouter router_;
  std::unique_ptr<Nvic> nvic_;
  std::unique_ptr<Scb> scb_;
  std::unique_ptr<SysTick> systick_;
  std::unique_ptr<FpuControl> fpu_;
  std::unique_ptr<Dwt> dwt_;
  std::function<std::uint64_t()> hclk_;
  std::unique_ptr<Access> access_;
  DebugControl dbg_;
  std::unique_ptr<FastForward> ff_;
  std::unique_ptr<WakeSkip> wake_;
  std::unique_ptr<AccessTrack> track_;  // the block decodings that place accesses, the last placed
  std::unique_ptr<CycleModel> cycle_;   // works on s_.timing
  Timing timing_ = Timing::Instructions;
  Semihosting* semihosting_ = nullptr;

  // The engine's: it has translated code; the exit it was given (0xFFFFFFFF none).
  bool translated_ = false;
  std::uint32_t exit_ = 0xFFFF'FFFF;
  std::unique_ptr<cpu_detail::RamStores> stores_;  // RAM stores at the engine's speed
  unsigned memory_hooks_ = 0;                      // watchpoints on RAM (they need the engine's store path)
  std::uint64_t epoch_ = 0;  // bumped by what a recorded wake cannot account for (debugger, resets)
  FlashBlocks flash_blocks_;
  std::vector<std::unique_ptr<PageContext>> page_contexts_;
  std::unique_ptr<std::uint8_t[]> loaded_flash_;  // flash as the image left it (what a snapshot leaves out)
};

}  // namespace sim
