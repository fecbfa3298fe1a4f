// The Cpu's side of CoreAccess: what the collaborators may ask of the core, answered from the
// Cpu's state. Included by cpu.cpp alone.
#pragma once
#include <unicorn/unicorn.h>

#include "access_site.h"
#include "core_access.h"
#include "core_memory.h"
#include "cortexm/cpu.h"
#include "cortexm/fpu_control.h"
#include "cpu_internal.h"
#include "insn_timing.h"
#include "unicorn_stores.h"

namespace sim {

// Forwards each request a collaborator makes through CoreAccess to the one Cpu it was built on, so
// collaborators reach registers, memory, counters and the scheduler without holding the Cpu
// itself. Most calls pass straight through. The flash and memory-hook calls do more: they keep
// translated code, recorded access sites, the flash block cache and the store path in step with
// what changed. Slice progress and running totals are separate state here, and skip() and
// set_counts() each touch a different one.
class Cpu::Access final : public CoreAccess {
 public:
  explicit Access(Cpu& cpu) : c_(cpu) {}

  std::uint32_t reg(int id) const override { return c_.reg(id); }
  void set_reg(int id, std::uint32_t value) override { c_.set_reg(id, value); }
  void read_regs(cpu_detail::RegReads& batch) const override { batch.commit(c_.uc_); }
  void write_regs(cpu_detail::RegWrites& batch) override { batch.commit(c_.uc_); }
  std::uint32_t pc() const override { return c_.pc(); }

  CoreMemory& memory() override { return *c_.mem_; }
  MmioRouter& bus() override { return c_.router_; }
  bool read_mem(std::uint32_t addr, void* out, std::size_t size) const override { return c_.read_mem(addr, out, size); }
  void drop_code(std::uint32_t begin, std::uint32_t end) override { c_.drop_code(begin, end); }
  // The range is given as offsets into flash, and code may have been translated at either address
  // of the same bytes, so both the low alias and the one at kFlashBase are dropped. For begin
  // 0x1800, from is 0x800; for begin 0x0800 it stays at 0 instead of wrapping.
  void flash_written(std::uint32_t begin, std::uint32_t end) override {
    c_.drop_code(begin, end);
    c_.drop_code(kFlashBase + begin, kFlashBase + end);
    // A cached block that ends in the range may start well before it.
    const std::uint32_t from = begin > 0x1000 ? begin - 0x1000 : 0;
    c_.track_->sites.forget(from, end);
    c_.track_->sites.forget(kFlashBase + from, kFlashBase + end);
    c_.flash_blocks_.clear(from, end);
  }
  // Both bounds are inclusive, as Unicorn takes them. The count rises only once the hook is in, so
  // a failed call leaves nothing to undo.
  std::optional<std::size_t> hook_memory(std::uint32_t first, std::uint32_t last, bool reads, bool writes) override {
    const int type = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
    uc_hook h = 0;
    if (uc_hook_add(c_.uc_, &h, type, reinterpret_cast<void*>(&Access::hook_watch), &c_, first, std::uint64_t{last}) !=
        UC_ERR_OK)
      return std::nullopt;
    // Only the step from no hooks to one switches the stores off; further hooks just count.
    if (c_.memory_hooks_++ == 0) c_.stores_->set_enabled(false);
    return h;
  }
  void unhook_memory(std::size_t handle) override {
    uc_hook_del(c_.uc_, handle);
    // The count is tested before it is lowered so that it cannot wrap below zero, and the stores
    // come back only with the last hook gone.
    if (c_.memory_hooks_ > 0 && --c_.memory_hooks_ == 0) c_.stores_->set_enabled(true);
  }
  const AccessSite* access_site(std::uint32_t addr, unsigned size, bool store,
                                std::optional<std::uint32_t> value) override {
    // While an access is in progress its site is already settled: the arguments are ignored, and
    // null means it was not placed.
    if (c_.slice_.accessing) return c_.slice_.access_placed ? &c_.track_->last : nullptr;
    return c_.place_access(addr, size, store, value);
  }
  std::uint32_t last_load_value() const override { return c_.track_->load_value; }
  void set_it_state(std::uint8_t it) override { c_.set_it_state(it); }

  std::uint64_t instructions() const override { return c_.instructions(); }
  std::uint64_t cycles() const override { return c_.cycles(); }
  void set_counts(std::uint64_t instructions, std::uint64_t cycles) override {
    c_.s_.instructions = instructions;
    c_.s_.cycles = cycles;
  }
  Stats& counts() override { return c_.s_.stats; }
  Slice slice() const override {
    const auto& s = c_.slice_;
    // A snapshot by value: later progress in the slice does not show in it.
    return Slice{s.cycles, s.insns, s.stop_at, s.block_start, s.block_addr, s.block_size, s.hz};
  }
  std::uint64_t cycles_until(Picos t) const override { return c_.cycles_until(t); }
  // Adds to the running slice, not to the totals that set_counts() overwrites.
  void skip(std::uint64_t instructions, std::uint64_t cycles) override {
    c_.slice_.cycles += cycles;
    c_.slice_.insns += instructions;
    c_.s_.stats.fast_forwarded += instructions;
  }
  // Null when the run is not cycle timed, so callers test it first.
  CycleModel* cycle_model() override { return c_.cycle_timed() ? c_.cycle_.get() : nullptr; }
  unsigned fp_frame_cycles() const override { return c_.fpu_->lazy_save() ? 0 : timing::kFpStateCycles; }
  std::uint64_t run_hz() const override { return c_.s_.last_hz; }
  std::uint64_t core_clock_hz() const override { return c_.core_clock_hz(); }
  Scheduler& scheduler() override { return c_.sched_; }
  Diagnostics& diagnostics() override { return c_.diag_; }

  void request_stop() override { c_.request_stop(); }
  void stop_engine() override { c_.stop_engine(); }
  bool in_slice() const override { return c_.slice_.in; }
  bool stopped() const override { return c_.stopped(); }
  bool settled() const override {
    return !c_.hook_.debug_watching && !c_.dbg_.needs_control() && !c_.s_.reset_requested && !c_.s_.end_run;
  }
  std::uint64_t epoch() const override { return c_.epoch_; }
  void disturb() override { ++c_.epoch_; }
  void hook_debugger(bool hot, bool watching) override {
    c_.hook_.debug_hot = hot;
    c_.hook_.debug_watching = watching;
  }
  void hook_wake_recording(bool on) override { c_.hook_.wake_watching = on; }
  void raise_fault(const RaisedFault& f) override { c_.raise_fault(f); }

 private:
  // Unicorn calls back through a plain function pointer, hence static; self is the Cpu that
  // hook_memory() registered, not this Access.
  static void hook_watch(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t value, void* self) {
    (void)static_cast<Cpu*>(self)->dbg_.watch_hit(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size),
                                                  type == UC_MEM_WRITE, static_cast<std::uint32_t>(value));
  }

  Cpu& c_;
};

}  // namespace sim
