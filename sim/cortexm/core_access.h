// What the core's collaborators (the idle fast-forward, the wake skip, the debugger's control)
// see of it: registers, memory, the cycle count and the clock, and a few controls of the run.
// They hold their own state and reach the core through this alone, so that a change inside
// the Cpu (a cycle model, exact per-access times) does not reach into them. Private to
// sim/cortexm; the Cpu implements it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "cortexm/cpu.h"
#include "cortexm/fault.h"
#include "kernel/scheduler.h"

namespace sim {

class CoreMemory;
class CycleModel;
class MmioRouter;
struct AccessSite;
namespace cpu_detail {
class RegReads;
class RegWrites;
}  // namespace cpu_detail

class CoreAccess {
 public:
  // The running slice's cycle bookkeeping.
  struct Slice {
    std::uint64_t cycles = 0;       // counted in this slice, the current block included
    std::uint64_t insns = 0;        // instructions, likewise
    std::uint64_t stop_at = 0;      // the slice ends before a block once `cycles` reaches this
    std::uint64_t block_start = 0;  // cycles before the current block
    std::uint32_t block_addr = 0, block_size = 0;
    std::uint64_t hz = 0;  // the HCLK the slice counts at
  };

  virtual ~CoreAccess() = default;

  // Registers by Unicorn's numbers (UC_ARM_REG_*); a batch in one call of the engine's.
  virtual std::uint32_t reg(int id) const = 0;
  virtual void set_reg(int id, std::uint32_t value) = 0;
  virtual void read_regs(cpu_detail::RegReads& batch) const = 0;
  virtual void write_regs(cpu_detail::RegWrites& batch) = 0;
  virtual std::uint32_t pc() const = 0;

  // Flash and RAM as host bytes, and the peripheral bus.
  virtual CoreMemory& memory() = 0;
  virtual MmioRouter& bus() = 0;
  virtual bool read_mem(std::uint32_t addr, void* out, std::size_t size) const = 0;
  // Code in [begin, end) changed or is to be cut anew: the engine translates it again.
  virtual void drop_code(std::uint32_t begin, std::uint32_t end) = 0;
  // Flash in [begin, end) was written: its translations and decoded blocks go.
  virtual void flash_written(std::uint32_t begin, std::uint32_t end) = 0;
  // A hook on the core's RAM accesses in [first, last] (reads, writes or both) that calls the
  // debugger's watch_hit; the handle to remove it, nothing when the engine refuses.
  virtual std::optional<std::size_t> hook_memory(std::uint32_t first, std::uint32_t last, bool reads, bool writes) = 0;
  virtual void unhook_memory(std::size_t handle) = 0;
  // The instruction of the running block that made the engine's access under way (a watched
  // RAM access, or the register access being served); nullptr when no load or store fits.
  virtual const AccessSite* access_site(std::uint32_t addr, unsigned size, bool store,
                                        std::optional<std::uint32_t> value) = 0;
  // What the bus answered the core's last register load.
  virtual std::uint32_t last_load_value() const = 0;
  // ITSTATE, as the next instruction is to see it.
  virtual void set_it_state(std::uint8_t it) = 0;

  // The instruction and cycle counts (the same under instruction timing) and the run's counters.
  virtual std::uint64_t instructions() const = 0;
  virtual std::uint64_t cycles() const = 0;
  // Outside a slice: the counts as a skip has advanced them (listeners read them).
  virtual void set_counts(std::uint64_t instructions, std::uint64_t cycles) = 0;
  virtual Cpu::Stats& counts() = 0;
  virtual Slice slice() const = 0;
  // The cycles of the running slice up to `t`.
  virtual std::uint64_t cycles_until(Picos t) const = 0;
  // Instructions and their cycles counted without being run (skipped passes of a loop), in the
  // current block.
  virtual void skip(std::uint64_t instructions, std::uint64_t cycles) = 0;
  // The cycle model, under cycle timing (nullptr under instruction timing).
  virtual CycleModel* cycle_model() = 0;
  // Cycles an entry and a return spend on an extended frame's FP part (0 when stacked lazily and
  // the handler runs no FP instruction).
  virtual unsigned fp_frame_cycles() const = 0;
  // HCLK as the running slices count it, and as the clock model says it is now.
  virtual std::uint64_t run_hz() const = 0;
  virtual std::uint64_t core_clock_hz() const = 0;
  virtual Scheduler& scheduler() = 0;
  virtual Diagnostics& diagnostics() = 0;

  // Ends the slice at the end of the current block.
  virtual void request_stop() = 0;
  // Inside an engine hook: the engine stops before the next instruction.
  virtual void stop_engine() = 0;
  virtual bool in_slice() const = 0;
  virtual bool stopped() const = 0;  // halted or locked up
  // Nothing but the run itself is due: no reset, no end of the run, no debugger watching.
  virtual bool settled() const = 0;
  // Bumped by whatever a recorded wake cannot account for (a debugger's write, a reset).
  virtual std::uint64_t epoch() const = 0;
  virtual void disturb() = 0;
  // What the core's block hook is to look at, told as it changes: the debugger has work there
  // (`hot`) or watches (no passes skipped), and a wake is being recorded.
  virtual void hook_debugger(bool hot, bool watching) = 0;
  virtual void hook_wake_recording(bool on) = 0;
  // Raises the fault as the core would (the debugger's delivery of one it trapped).
  virtual void raise_fault(const RaisedFault& f) = 0;
};

}  // namespace sim
