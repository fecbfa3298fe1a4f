#include "cortexm/cpu.h"

#include "cpu_debug_state.h"
#include "cpu_internal.h"
#include "pass_eval.h"
#include "wake_watch.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

Cpu::Cpu(Scheduler& sched, Diagnostics& diag)
    : sched_(sched),
      diag_(diag),
      router_(diag, sched),
      nvic_(diag),
      scb_(nvic_, diag,
           Scb::Hooks{[this] { return ipsr(); }, [this] { cpacr_changed(); },
                      [this] {
                        reset_requested_ = true;
                        request_stop();
                      }}),
      systick_(sched, diag, [this] { nvic_.set_pending(exc::kSysTick, true); }),
      fpu_(diag),
      dwt_(diag, [this] { return instructions(); }),
      hclk_([] { return kDefaultHclk; }),
      pass_first_(std::make_unique<ff::PassResult>()),
      pass_range_(std::make_unique<ff::PassResult>()),
      dbg_(std::make_unique<CpuDebugState>()),
      wake_(std::make_unique<WakeWatch>()) {
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("Unicorn: cannot open an ARM engine");
  // Settles, before the engine's first store, whether its page locks are skipped; it also links
  // those locks into every program that has a Cpu.
  (void)cpu_detail::unicorn_page_locks_skipped();
  // Must come before the first map, which creates the CPU.
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  uc_ctl_exits_enable(uc_);

  flash_ = std::make_unique<std::uint8_t[]>(kFlashSize);
  std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
  sram1_ = std::make_unique<std::uint8_t[]>(kSram1Size);
  sram2_ = std::make_unique<std::uint8_t[]>(kSram2Size);
  const auto map = [&](std::uint32_t base, std::uint32_t size, std::uint32_t perms, std::uint8_t* mem) {
    if (uc_mem_map_ptr(uc_, base, size, perms, mem) != UC_ERR_OK)
      throw std::runtime_error(strprintf("Unicorn: cannot map memory at 0x%08x", base));
  };
  // Flash also appears at 0 (boot from main flash): the same bytes in both places.
  map(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  map(0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  map(kSram1Base, kSram1Size, UC_PROT_ALL, sram1_.get());
  map(kSram2Base, kSram2Size, UC_PROT_ALL, sram2_.get());
  map(kSram2Alias, kSram2Size, UC_PROT_ALL, sram2_.get());
  flash_blocks_.resize(kFlashSize / 2);

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_intr), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Cpu::hook_invalid), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Cpu::hook_unmapped), this,
              1, 0);

  diag_.set_pc_source([this] { return pc(); });
  router_.set_pc_source([this] { return pc(); });
  map_core_blocks();
  router_.set_page_mapper([this](std::uint32_t page) { map_page(page); });
  nvic_.changed.connect_forever([this] { update_watch(); });
  systick_.set_core_clock([this] { return core_clock_hz(); });
  sched_.set_on_new_earliest([this] {
    if (!in_slice_) return;
    const auto next = sched_.next_time();
    if (next && *next < slice_end_) {
      slice_end_ = *next;
      stop_at_ = std::min(stop_at_, cycles_until(*next));
    }
  });
}

Cpu::~Cpu() {
  sched_.set_on_new_earliest({});
  diag_.set_pc_source({});
  if (uc_) uc_close(uc_);
}

// ---------------------------------------------------------------------------------------
// Registers

std::uint32_t Cpu::reg(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Cpu::set_reg(int uc_reg, std::uint32_t value) {
  ++epoch_;
  uc_reg_write(uc_, uc_reg, &value);
}

std::uint32_t Cpu::pc() const { return pc_override_ ? *pc_override_ : reg(UC_ARM_REG_PC); }

unsigned Cpu::ipsr() const { return reg(UC_ARM_REG_IPSR) & kXpsrIpsrMask; }

void Cpu::set_core_clock(std::function<std::uint64_t()> hclk_hz) {
  hclk_ = hclk_hz ? std::move(hclk_hz) : std::function<std::uint64_t()>([] { return kDefaultHclk; });
}

std::uint64_t Cpu::core_clock_hz() const { return hclk_(); }

void Cpu::trace_mmio(std::string device_filter, std::function<void(const std::string&)> sink) {
  router_.trace(std::move(device_filter), std::move(sink));
}

Cpu::Stats Cpu::stats() const {
  Stats s = stats_;
  s.instructions = instructions();
  s.simulated = sched_.now();
  return s;
}

void Cpu::reset() {
  ++epoch_;
  wake_watching_ = false;
  nvic_.reset();
  scb_.reset();
  systick_.reset();
  fpu_.reset();
  dwt_.reset();
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
  set_reg(UC_ARM_REG_XPSR_NZCVQG, kXpsrThumb);  // thread mode
  refresh_mode();
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_FPSCR, 0);
  const std::uint32_t sp = read_u32(0);
  const std::uint32_t entry = read_u32(4);
  if (!(entry & 1u))
    diag_.fault("CPU", strprintf("reset vector 0x%08x has bit 0 clear (not Thumb code); the core would fault", entry));
  set_reg(UC_ARM_REG_PSP, 0);
  set_reg(UC_ARM_REG_MSP, sp & ~3u);
  set_reg(UC_ARM_REG_PC, entry | 1u);
  state_ = CoreState::Executing;
  reset_requested_ = false;
  fp_stop_ = 0;
  mem_fault_ = {};
  std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  debug_reset();
  update_watch();
}

void Cpu::do_system_reset() {
  reset_requested_ = false;
  diag_.info("CPU", "system reset requested by software (AIRCR.SYSRESETREQ)");
  system_reset_requested();
  reset();
}

void Cpu::cpacr_changed() { fp_denied_ = !scb_.fpu_accessible(); }

// ---------------------------------------------------------------------------------------
// Running

void Cpu::yield() { request_stop(); }

void Cpu::request_stop() {
  if (in_slice_) {
    stop_at_ = 0;
    stop_forced_ = true;
  }
}

std::uint64_t Cpu::cycles_until(Picos t) const {
  if (t <= slice_base_) return 0;
  const unsigned __int128 num = static_cast<unsigned __int128>(t - slice_base_) * slice_hz_;
  return static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

void Cpu::sync_time() {
  if (in_slice_) sched_.advance_to(slice_base_ + cycles_to_picos(block_start_, slice_hz_));
}

Cpu::StopReason Cpu::run_until(Picos t) {
  const auto wall_start = std::chrono::steady_clock::now();
  run_target_ = t;
  StopReason reason = StopReason::TimeReached;
  debug_resume();
  for (;;) {
    if (debug_stopped()) {
      reason = StopReason::Debug;
      break;
    }
    if (reset_requested_) do_system_reset();
    sched_.run_due();
    if (reset_requested_) continue;
    if (stopped()) {
      reason = StopReason::Halted;
      break;
    }
    const std::uint64_t hz = core_clock_hz();
    if (hz == 0) {
      diag_.fault("CPU", "the core clock is 0 Hz: halted");
      state_ = CoreState::Halted;
      continue;
    }
    if (hz != last_hz_) {
      last_hz_ = hz;
      systick_.clock_changed();
    }
    if (!dbg_->continuing) take_pending();  // never inside a block a debugger stop cut
    if (stopped() || dbg_->event.kind != DebugEvent::Kind::None) continue;
    // Sleep starts only at the end of a slice and ends only out here, so this one place sees
    // every change at its time.
    if (const bool sleeping = state_ == CoreState::Sleeping; sleeping != sleep_reported_) {
      sleep_reported_ = sleeping;
      if (wake_watching_ && !sleeping) wake_->wake_reported = true;
      sleep_changed(sleeping, sleeping && scb_.sleep_deep());
    }
    if (end_run_) {
      end_run_ = false;
      break;
    }
    if (sched_.now() >= t) break;
    const auto next = sched_.next_time();
    if (state_ == CoreState::Sleeping) {
      if (!next) {
        diag_.fault("CPU", "WFI with no event scheduled and no interrupt that could wake the core: halted");
        state_ = CoreState::Halted;
        continue;
      }
      if (fast_forward_ && skip_wakes(t)) continue;
      sched_.advance_to(std::min(*next, t));
      continue;
    }
    run_slice(next ? std::min(*next, t) : t);
  }
  stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return reason;
}

void Cpu::run_slice(Picos end) {
  begin_slice(end);
  // The rest of a block a debugger stop cut runs with the cycles of its first part.
  cycles_ = dbg_->carried_in = dbg_->continuing ? std::exchange(dbg_->carry, 0) : 0;
  const std::uint32_t start = pc();
  until_ = fp_stop_ ? fp_stop_ : dbg_->until ? dbg_->until : kNoUntil;
  if (until_ == start) until_ = kNoUntil;  // already there; the block hook decides
  if (until_ != exit_) {
    // Unicorn's exits rather than uc_emu_start's `until`: the latter rebuilds its exit set and
    // drops translated code at the address on every call.
    exit_ = until_;
    std::uint64_t exits[1] = {until_};
    uc_ctl_set_exits(uc_, exits, until_ == kNoUntil ? 0 : 1);
  }
  in_slice_ = true;
  translated_ = true;
  const uc_err err = uc_emu_start(uc_, start | 1u, until_, 0, 0);
  finish_slice(err);
}

void Cpu::begin_slice(Picos end) {
  slice_base_ = sched_.now();
  slice_end_ = end;
  slice_hz_ = last_hz_;
  cycles_ = 0;
  block_start_ = 0;
  stop_at_ = std::max<std::uint64_t>(1, cycles_until(end));
  slice_stop_ = SliceStop::Unexplained;
  stop_forced_ = false;
  mem_fault_ = {};
  it_open_ = true;  // the slice may start inside an IT block
  update_watch();
}

// The slice has reached its end at the start of a block. Where the loop of run_until would
// only serve the due events, take an interrupt and start the next slice, that is done here,
// without leaving Unicorn: the same steps in the same order. Anything else (a reset, a halt,
// the end of run_until's time, a stop address) leaves as usual, before any register changes.
Cpu::InPlace Cpu::continue_slice(std::uint32_t addr) {
  if (stop_forced_ || slice_stop_ != SliceStop::Unexplained || until_ != kNoUntil || fp_stop_ != 0 || fp_flush_ ||
      mem_fault_.valid || state_ != CoreState::Executing || debug_needs_control())
    return InPlace::Leave;
  // Unicorn's PC still names the previous block inside this hook.
  pc_override_ = addr;
  in_slice_ = false;
  instructions_ += cycles_;
  sched_.advance_to(slice_base_ + cycles_to_picos(cycles_, slice_hz_));
  cycles_ = 0;
  block_start_ = 0;
  slice_base_ = sched_.now();
  ++stats_.slices;
  InPlace result = InPlace::Leave;
  if (!reset_requested_) {
    sched_.run_due();
    const std::uint64_t hz = core_clock_hz();
    // A watcher that ended the run (end_run) is served out in run_until's loop, as without this.
    if (!reset_requested_ && !end_run_ && !stopped() && hz != 0 && sched_.now() < run_target_ &&
        !debug_needs_control()) {
      if (hz != last_hz_) {
        last_hz_ = hz;
        systick_.clock_changed();
      }
      const std::uint64_t entries = stats_.exceptions;
      take_pending();
      result = stats_.exceptions != entries ? InPlace::Redirected : InPlace::Continue;
      // A fault the debugger trapped on the way into a handler stops as a lockup does.
      const bool trapped = debug_needs_control();
      if (trapped && result == InPlace::Continue) result = InPlace::Leave;
      if (stopped() || (trapped && result == InPlace::Redirected)) {
        // A lockup after a handler's address was set: Unicorn ignores a stop in this hook
        // then, so the next block ends the slice.
        stop_at_ = 0;
        stop_forced_ = true;
        result = InPlace::Redirected;
      }
    }
  }
  pc_override_.reset();
  if (result != InPlace::Leave && !stopped() && !stop_forced_) {
    const auto next = sched_.next_time();
    begin_slice(next ? std::min(*next, run_target_) : run_target_);
  }
  in_slice_ = true;
  return result;
}

void Cpu::finish_slice(int err) {
  in_slice_ = false;
  instructions_ += cycles_ - dbg_->carried_in;
  sched_.advance_to(slice_base_ + cycles_to_picos(debug_timed_cycles(err == UC_ERR_OK), slice_hz_));
  cycles_ = 0;
  block_start_ = 0;
  ++stats_.slices;
  if (stopped()) return;
  const std::uint32_t at = pc();
  if (err != UC_ERR_OK) {
    emulator_fault(err, at);
    return;
  }
  if (fp_flush_) {
    // The block was translated without the stop address: translate it again with it.
    uc_ctl_remove_cache(uc_, fp_flush_block_, fp_flush_block_ + fp_flush_size_);
    fp_flush_ = false;
  }
  if (fp_stop_ != 0 && at == fp_stop_) {
    fp_stop_ = 0;
    if (fp_denied_) raise_fault(fault_kind::kNoCoprocessor, at, at, exc::kUsageFault, cfsr::kNoCp, 0, at);
    return;
  }
  if (slice_stop_ == SliceStop::SleepOnExit) {
    state_ = CoreState::Sleeping;
    return;
  }
  if (slice_stop_ != SliceStop::Unexplained) return;
  // Nothing of ours stopped the run: the last instruction was a WFI.
  const std::uint8_t* p2 = host_ptr(at - 2, 2);
  const std::uint8_t* p4 = host_ptr(at - 4, 4);
  if ((p2 && halfword(p2) == kWfi16) || (p4 && halfword(p4) == kHint32First && halfword(p4 + 2) == kWfi32Second))
    state_ = CoreState::Sleeping;
}

Cpu::BlockInfo Cpu::decode_block(std::uint32_t addr, std::uint32_t size) const {
  BlockInfo b;
  b.size = size;
  const std::uint8_t* p = host_ptr(addr, size);
  if (!p) {
    b.count = static_cast<std::uint16_t>(std::max<std::uint32_t>(1, size / 3));  // code outside memory: estimate
    return b;
  }
  std::uint32_t off = 0;
  std::uint8_t it = 0;
  while (off + 2 <= size) {
    const std::uint16_t hw1 = halfword(p + off);
    if (thumb::in_it_block(it)) it = thumb::it_advance(it);
    else if (thumb::is_it(hw1)) it = static_cast<std::uint8_t>(hw1 & 0xFF);
    std::uint32_t len = 2;
    if (thumb::is_32bit(hw1) && off + 4 <= size) {
      len = 4;
      if (b.fp_offset < 0 && thumb::is_fp(hw1, halfword(p + off + 2))) b.fp_offset = static_cast<std::int16_t>(off);
    }
    ++b.count;
    off += len;
  }
  b.it_open = thumb::in_it_block(it);
  return b;
}

void Cpu::on_block(std::uint32_t addr, std::uint32_t size) {
  // The rest of a block a debugger stop cut: no boundary for the run without the stop.
  const bool continuing = debug_hot_ && std::exchange(dbg_->continuing, false);
  if (!continuing &&
      (cycles_ >= stop_at_ || (irq_watch_ && nvic_.best_pending() != 0 && can_preempt(nvic_.best_pending())))) {
    const InPlace next = fast_forward_ ? continue_slice(addr) : InPlace::Leave;
    if (next == InPlace::Leave) {
      note_stop(SliceStop::Ours);
      uc_emu_stop(uc_);
      return;
    }
    if (next == InPlace::Redirected) return;  // Unicorn goes on at the handler
  }
  if (debug_hot_ && dbg_->armed() && debug_block(addr, size)) {
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
    return;
  }
  BlockInfo local;
  BlockInfo* b = &local;
  std::uint32_t flash_off = ~0u;
  if (addr < kFlashSize) flash_off = addr;
  else if (addr - kFlashBase < kFlashSize) flash_off = addr - kFlashBase;
  if (flash_off != ~0u) {
    BlockInfo& cached = flash_blocks_[flash_off / 2];
    if (cached.size != size) cached = decode_block(addr, size);
    b = &cached;
  } else {
    local = decode_block(addr, size);  // RAM code may change under us: not cached
  }
  if (fp_denied_ && b->fp_offset >= 0 && addr + static_cast<std::uint32_t>(b->fp_offset) != until_) {
    // Run up to the FP instruction, then fault there (next slice, with it as the stop address).
    fp_stop_ = addr + static_cast<std::uint32_t>(b->fp_offset);
    if (b->fp_offset > 0) {
      fp_flush_ = true;
      fp_flush_block_ = addr;
      fp_flush_size_ = size;
    }
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
    return;
  }
  // Skipped passes would pass over breakpoints, a step's end and watched accesses.
  if (fast_forward_ && !debug_watching_ && flash_off != ~0u) {
    const auto now = static_cast<std::uint32_t>(instructions_ + cycles_);
    const std::uint32_t since = now - b->seen;
    b->seen = now;
    if (since <= kMaxPass) {
      if (b->wait > 0) --b->wait;
      else probe_loop(addr, *b);
    }
  }
  block_addr_ = addr;
  block_size_ = size;
  block_it_ = it_open_ ? xpsr_it(reg(UC_ARM_REG_XPSR)) : 0;
  it_open_ = b->it_open || thumb::in_it_block(block_it_);
  block_start_ = continuing ? 0 : cycles_;
  cycles_ += b->count;
  if (wake_watching_) note_wake_block(addr, b->count);
}

// ---------------------------------------------------------------------------------------
// Hooks

void Cpu::hook_block(uc_struct*, std::uint64_t addr, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->on_block(static_cast<std::uint32_t>(addr), size);
}

void Cpu::hook_intr(uc_struct*, std::uint32_t intno, void* self) { static_cast<Cpu*>(self)->on_intr(intno); }

bool Cpu::hook_invalid(uc_struct*, void* self) { return static_cast<Cpu*>(self)->on_invalid(); }

bool Cpu::hook_unmapped(uc_struct*, int type, std::uint64_t addr, int, std::int64_t, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  cpu->mem_fault_ = MemFault{true, type, static_cast<std::uint32_t>(addr), cpu->pc()};
  return false;
}

std::uint64_t Cpu::mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* ctx) {
  auto* c = static_cast<PageContext*>(ctx);
  c->cpu->sync_time();
  return c->cpu->router_.read(c->page + static_cast<std::uint32_t>(offset), size);
}

void Cpu::mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* ctx) {
  auto* c = static_cast<PageContext*>(ctx);
  c->cpu->sync_time();
  c->cpu->router_.write(c->page + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
}

}  // namespace sim
