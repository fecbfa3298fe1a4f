#include "cortexm/cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "access_site.h"
#include "core_memory.h"
#include "cortexm/dwt.h"
#include "cortexm/fpu_control.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/systick.h"
#include "cpu_access.h"
#include "cpu_internal.h"
#include "cycle_model.h"
#include "fast_forward.h"
#include "unicorn_stores.h"
#include "wake_skip.h"

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

Cpu::Cpu(Scheduler& sched, Diagnostics& diag)
    : sched_(sched),
      diag_(diag),
      mem_(std::make_unique<CoreMemory>()),
      router_(diag, sched),
      nvic_(std::make_unique<Nvic>(diag)),
      scb_(std::make_unique<Scb>(
          *nvic_, diag,
          Scb::Hooks{[this] { return ipsr(); }, [this](bool fpu_accessible) { hook_.fp_denied = !fpu_accessible; },
                     [this] {
                       s_.reset_requested = true;
                       request_stop();
                     }})),
      systick_(std::make_unique<SysTick>(sched, diag, [this] { nvic_->set_pending(exc::kSysTick, true); })),
      fpu_(std::make_unique<FpuControl>(diag)),
      dwt_(std::make_unique<Dwt>(diag, [this] { return cycles(); })),
      hclk_([] { return kDefaultHclk; }),
      access_(std::make_unique<Access>(*this)),
      dbg_(*access_),
      ff_(std::make_unique<FastForward>(*access_)),
      wake_(std::make_unique<WakeSkip>(*access_, *nvic_, *scb_, *systick_,
                                       WakeSkip::Listeners{sleep_changed, exception_entered, exception_returned})),
      track_(std::make_unique<AccessTrack>()),
      cycle_(std::make_unique<CycleModel>(s_.timing)) {
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK)
    throw std::runtime_error("Unicorn: cannot open an ARM engine");
  // Settles, before the engine's first store, whether its page locks are skipped; it also links
  // those locks into every program that has a Cpu.
  (void)cpu_detail::unicorn_page_locks_skipped();
  // Must come before the first map, which creates the CPU.
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  uc_ctl_exits_enable(uc_);

  const auto map = [&](std::uint32_t base, std::uint32_t size, std::uint32_t perms, std::uint8_t* mem) {
    if (uc_mem_map_ptr(uc_, base, size, perms, mem) != UC_ERR_OK)
      throw std::runtime_error(strprintf("Unicorn: cannot map memory at 0x%08x", base));
  };
  // Flash also appears at 0 (boot from main flash): the same bytes in both places.
  map(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, mem_->flash());
  map(0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, mem_->flash());
  map(kSram1Base, kSram1Size, UC_PROT_ALL, mem_->sram1());
  map(kSram2Base, kSram2Size, UC_PROT_ALL, mem_->sram2());
  map(kSram2Alias, kSram2Size, UC_PROT_ALL, mem_->sram2());
  stores_ = std::make_unique<RamStores>(uc_, std::vector<RamStores::Range>{{kSram1Base, kSram1Size, mem_->sram1()},
                                                                           {kSram2Base, kSram2Size, mem_->sram2()},
                                                                           {kSram2Alias, kSram2Size, mem_->sram2()}});

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_intr), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Cpu::hook_invalid), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Cpu::hook_unmapped), this, 1,
              0);

  diag_.set_pc_source([this] { return pc(); });
  router_.set_pc_source([this] { return pc(); });
  map_core_blocks();
  router_.set_page_mapper([this](std::uint32_t page) { map_page(page); });
  nvic_->changed.connect_forever([this] { update_watch(); });
  systick_->set_core_clock([this] { return core_clock_hz(); });
  sched_.set_on_new_earliest([this] {
    if (!slice_.in) return;
    const auto next = sched_.next_time();
    if (next && *next < slice_.end) {
      slice_.end = *next;
      slice_.stop_at = std::min(slice_.stop_at, cycles_until(*next));
    }
  });
}

Cpu::~Cpu() {
  sched_.set_on_new_earliest({});
  diag_.set_pc_source({});
  stores_.reset();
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

std::uint32_t Cpu::pc() const { return slice_.pc_override ? *slice_.pc_override : reg(UC_ARM_REG_PC); }

unsigned Cpu::ipsr() const { return reg(UC_ARM_REG_IPSR) & kXpsrIpsrMask; }

void Cpu::set_core_clock(std::function<std::uint64_t()> hclk_hz) {
  hclk_ = hclk_hz ? std::move(hclk_hz) : std::function<std::uint64_t()>([] { return kDefaultHclk; });
}

void Cpu::set_timing(Timing t) {
  if (t == timing_) return;
  timing_ = t;
  cycle_->break_flow();
}

void Cpu::set_flash_timing(const FlashTiming& f) {
  cycle_->flash().set_config(FlashFetch::Config{f.latency, f.prefetch, f.icache, f.dcache});
}

void Cpu::flush_flash_caches(bool instruction, bool data) { cycle_->flash().flush(instruction, data); }

void Cpu::set_bus_waits(std::vector<BusWait> waits) {
  std::vector<CycleModel::BusRegion> regions;
  regions.reserve(waits.size());
  for (const BusWait& w : waits) regions.push_back({w.first, w.last, w.cycles});
  cycle_->set_bus(std::move(regions));
}

IrqLines& Cpu::irqs() { return *nvic_; }

Cpu::Stats Cpu::stats() const {
  Stats s = s_.stats;
  s.instructions = instructions();
  s.cycles = cycles();
  s.simulated = sched_.now();
  return s;
}

void Cpu::reset() {
  ++epoch_;
  wake_->reset();
  nvic_->reset();
  scb_->reset();
  systick_->reset();
  fpu_->reset();
  hook_.lazy_fp = false;
  dwt_->reset();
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
  s_.core = CoreState::Executing;
  s_.reset_requested = false;
  s_.fp_stop = 0;
  s_.entry_unstarted = false;
  slice_.mem_fault = {};
  flash_blocks_.clear();
  cycle_->forget_blocks();
  cycle_->break_flow();
  cycle_->flash().flush(true, true);
  track_->sites.forget(0, 0xFFFF'FFFFu);
  dbg_.reset();
  update_watch();
}

void Cpu::do_system_reset() {
  s_.reset_requested = false;
  if (!s_.reset_external) diag_.info("CPU", "system reset requested by software (AIRCR.SYSRESETREQ)");
  s_.reset_external = false;
  system_reset_requested();
  reset();
}

// ---------------------------------------------------------------------------------------
// Running

void Cpu::request_stop() {
  if (slice_.in) {
    slice_.stop_at = 0;
    slice_.stop_forced = true;
  }
}

void Cpu::stop_engine() {
  if (slice_.in) {
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
  }
}

// Nothing to drop before the first run, and a removal then would make all of Unicorn's code
// buffer resident.
void Cpu::drop_code(std::uint32_t begin, std::uint32_t end) {
  if (translated_) uc_ctl_remove_cache(uc_, begin, end);
}

std::uint64_t Cpu::cycles_until(Picos t) const {
  if (t <= slice_.base) return 0;
  const unsigned __int128 num = static_cast<unsigned __int128>(t - slice_.base) * slice_.hz;
  return static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

// The clock at the end of the block under way (an exception taken or returned from there).
void Cpu::sync_time() {
  if (slice_.in) sched_.advance_to(slice_.base + cycles_to_picos(slice_.cycles, slice_.hz));
}

std::uint64_t Cpu::carried_in() const { return slice_.in ? dbg_.carried_in() : 0; }
std::uint64_t Cpu::carried_in_insns() const { return slice_.in ? dbg_.carried_in_insns() : 0; }

std::pair<std::uint64_t, std::uint64_t> Cpu::counts_at(unsigned index) const {
  const std::uint64_t insns = slice_.block_insns + index;
  if (!cycle_timed()) return {slice_.block_start + index, insns};
  const std::uint8_t* code = mem_->at(slice_.block_addr, slice_.block_size);
  std::uint64_t c = slice_.block_start + slice_.block_dyn;
  if (code) c += CycleModel::cycles_before(code, slice_.block_size, index);
  c += divide_cycles_before(index);
  return {std::min(c, slice_.cycles), insns};
}

void Cpu::charge(unsigned n) {
  if (n == 0) return;
  if (slice_.in) {
    slice_.cycles += n;
    slice_.block_dyn += n;
    return;
  }
  s_.cycles += n;
  sched_.advance_to(sched_.now() + cycles_to_picos(n, s_.last_hz ? s_.last_hz : core_clock_hz()));
}

const AccessSite* Cpu::place_access(std::uint32_t addr, unsigned size, bool store, std::optional<std::uint32_t> value) {
  const std::uint32_t flash_off = slice_.block_addr - (slice_.block_addr >= kFlashBase ? kFlashBase : 0);
  const AccessSites::Block block{mem_->at(slice_.block_addr, slice_.block_size), slice_.block_addr, slice_.block_size,
                                 flash_off < kFlashSize, slice_.block_it};
  const AccessSites::Registers regs{[](void* self, unsigned r) {
                                      const Cpu& cpu = *static_cast<const Cpu*>(self);
                                      if (r == 16) return cpu.reg(UC_ARM_REG_APSR_NZCV);
                                      if (r == 13) return cpu.reg(UC_ARM_REG_SP);
                                      if (r == 14) return cpu.reg(UC_ARM_REG_LR);
                                      return cpu.reg(UC_ARM_REG_R0 + static_cast<int>(r));
                                    },
                                    this};
  if (!track_->sites.find(block, {addr, size, store, value}, slice_.site_known ? &track_->last : nullptr, regs,
                          track_->last)) {
    ++s_.stats.unplaced_accesses;
    return nullptr;
  }
  if (track_->last.uncertain) ++s_.stats.uncertain_sites;
  slice_.site_known = true;
  return &track_->last;
}

void Cpu::begin_access(std::uint32_t addr, unsigned size, bool store, std::uint32_t value) {
  const AccessSite* site = place_access(addr, size, store, store ? std::optional<std::uint32_t>(value) : std::nullopt);
  slice_.accessing = true;
  slice_.access_placed = site != nullptr;
  slice_.access_insns = slice_.block_insns + (site ? site->index : 0);
  slice_.access_cycles = cycle_timed() ? std::min(slice_.block_start + slice_.block_dyn +
                                                      (site ? site->cycles + divide_cycles_before(site->index) : 0u),
                                                  slice_.cycles)
                                       : slice_.block_start + (site ? site->index : 0);
  slice_.pc_override = site ? site->pc : slice_.block_addr;
  const Picos t = slice_.base + (slice_.ps_per_cycle ? slice_.access_cycles * slice_.ps_per_cycle
                                                     : cycles_to_picos(slice_.access_cycles, slice_.hz));
  sched_.advance_to(t);
  // An event due before the instruction happens before it, as it would on the chip (the slice
  // ends at the next event only between blocks).
  if (t >= slice_.end) {
    sched_.run_due();
    const auto next = sched_.next_time();
    slice_.end = next ? std::min(*next, slice_.run_target) : slice_.run_target;
  }
}

void Cpu::end_access(std::uint32_t addr, std::uint32_t load_value, std::optional<std::uint32_t> outer_pc) {
  track_->load_value = load_value;
  slice_.accessing = false;
  slice_.pc_override = outer_pc;
  // The bus's wait states: what follows the access in its block is that much later (an access
  // a debugger held back is made, and waited for, when its instruction runs again).
  if (cycle_timed() && !router_.held_back()) {
    const unsigned wait = cycle_->bus_wait(addr);
    slice_.cycles += wait;
    slice_.block_dyn += wait;
  }
}

Picos Cpu::acts_no_sooner_than() {
  const Picos now = sched_.now();
  if (s_.core != CoreState::Sleeping) return now;
  const auto next = sched_.next_time();
  if (!next) return std::numeric_limits<Picos>::max();  // nothing can wake it
  if (!hook_.fast_forward) return std::max(now, *next);
  return wake_->acts_no_sooner_than(now, *next);
}

bool Cpu::quiet_through(Picos t) const {
  return s_.core == CoreState::Sleeping && hook_.fast_forward && wake_->quiet_through(t);
}

Cpu::StopReason Cpu::run_until(Picos t) {
  const auto wall_start = std::chrono::steady_clock::now();
  const RamStores::Running running(*stores_);
  slice_.run_target = t;
  StopReason reason = StopReason::TimeReached;
  dbg_.resume(s_.core == CoreState::Executing, stopped());
  for (;;) {
    if (dbg_.take_stop()) {
      reason = StopReason::Debug;
      break;
    }
    // What the core passed on its way to a reset it asked for came before the reset: served
    // first, at its own times.
    sched_.run_due();
    if (s_.reset_requested) {
      do_system_reset();
      continue;
    }
    if (stopped()) {
      reason = StopReason::Halted;
      break;
    }
    const std::uint64_t hz = core_clock_hz();
    // Asleep, the core may have no clock (the chip's Stop): it wakes once the clock is back.
    if (hz == 0 && s_.core != CoreState::Sleeping) {
      diag_.fault("CPU", "the core clock is 0 Hz: halted");
      s_.core = CoreState::Halted;
      continue;
    }
    if (hz != s_.last_hz) {
      s_.last_hz = hz;
      systick_->clock_changed();
    }
    if (hz != 0 && !dbg_.continuing()) take_pending();  // never inside a block a debugger stop cut
    if (stopped() || dbg_.stop_due()) continue;
    // Sleep starts only at the end of a slice and ends only out here, so this one place sees
    // every change at its time.
    if (const bool sleeping = s_.core == CoreState::Sleeping; sleeping != s_.sleep_reported) {
      s_.sleep_reported = sleeping;
      if (hook_.wake_watching && !sleeping) wake_->note_woke();
      sleep_changed(sleeping, sleeping && scb_->sleep_deep());
      // A deep sleep may stop the core's clock (the chip's Stop): SysTick stops with it, now.
      if (const std::uint64_t now_hz = core_clock_hz(); now_hz != s_.last_hz) {
        s_.last_hz = now_hz;
        systick_->clock_changed();
      }
    }
    if (s_.end_run) {
      s_.end_run = false;
      break;
    }
    if (sched_.now() >= t) break;
    const auto next = sched_.next_time();
    if (s_.core == CoreState::Sleeping) {
      if (!next && s_.last_hz == 0) {
        // A chip in Stop or Standby with nothing scheduled waits for a pin: the run goes on.
        sched_.advance_to(t);
        continue;
      }
      if (!next) {
        diag_.fault("CPU", "WFI with no event scheduled and no interrupt that could wake the core: halted");
        s_.core = CoreState::Halted;
        continue;
      }
      if (hook_.fast_forward && wake_->skip(t)) continue;
      sched_.advance_to(std::min(*next, t));
      continue;
    }
    run_slice(next ? std::min(*next, t) : t);
  }
  s_.stats.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return reason;
}

void Cpu::run_slice(Picos end) {
  // The rest of a block a debugger stop cut runs in the slice it was cut in: the same start
  // time, with the cycles of its first part.
  begin_slice(end, dbg_.continuing() ? dbg_.carry_base() : sched_.now());
  slice_.cycles = dbg_.start_slice(slice_.insns);
  const std::uint32_t start = pc();
  const std::uint32_t until = s_.fp_stop        ? s_.fp_stop
                              : dbg_.cut_at()   ? dbg_.cut_at()
                              : slice_.split_at ? slice_.split_at
                                                : kNoUntil;
  slice_.split_at = 0;
  slice_.until = until == start ? kNoUntil : until;  // already there; the block hook decides
  if (slice_.until != exit_) {
    // Unicorn's exits rather than uc_emu_start's `until`: the latter rebuilds its exit set and
    // drops translated code at the address on every call.
    exit_ = slice_.until;
    std::uint64_t exits[1] = {slice_.until};
    uc_ctl_set_exits(uc_, exits, slice_.until == kNoUntil ? 0 : 1);
  }
  slice_.in = true;
  translated_ = true;
  const uc_err err = uc_emu_start(uc_, start | 1u, slice_.until, 0, 0);
  finish_slice(err);
}

void Cpu::begin_slice(Picos end, Picos base) {
  slice_.base = base;
  slice_.end = end;
  slice_.hz = s_.last_hz;
  slice_.ps_per_cycle = slice_.hz != 0 && kPicosPerSecond % slice_.hz == 0 ? kPicosPerSecond / slice_.hz : 0;
  slice_.cycles = 0;
  slice_.block_start = 0;
  slice_.insns = 0;
  slice_.block_insns = 0;
  slice_.block_dyn = 0;
  slice_.stop_at = std::max<std::uint64_t>(1, cycles_until(end));
  slice_.stop = SliceStop::Unexplained;
  slice_.stop_forced = false;
  slice_.mem_fault = {};
  slice_.fault.reset();
  slice_.accessing = false;
  slice_.site_known = false;
  slice_.it_open = true;  // the slice may start inside an IT block
  update_watch();
}

// The slice has reached its end at the start of a block. Where the loop of run_until would
// only serve the due events, take an interrupt and start the next slice, that is done here,
// without leaving Unicorn: the same steps in the same order. Anything else (a reset, a halt,
// the end of run_until's time, a stop address) leaves as usual, before any register changes.
Cpu::InPlace Cpu::continue_slice(std::uint32_t addr) {
  if (slice_.stop_forced || slice_.stop != SliceStop::Unexplained || slice_.until != kNoUntil || s_.fp_stop != 0 ||
      slice_.flush || slice_.mem_fault.valid || s_.core != CoreState::Executing || dbg_.needs_control())
    return InPlace::Leave;
  // Unicorn's PC still names the previous block inside this hook.
  slice_.pc_override = addr;
  slice_.in = false;
  s_.instructions += slice_.insns;
  s_.cycles += slice_.cycles;
  sched_.advance_to(slice_.base + cycles_to_picos(slice_.cycles, slice_.hz));
  slice_.cycles = 0;
  slice_.block_start = 0;
  slice_.insns = 0;
  slice_.block_insns = 0;
  slice_.base = sched_.now();
  ++s_.stats.slices;
  InPlace result = InPlace::Leave;
  if (!s_.reset_requested) {
    sched_.run_due();
    const std::uint64_t hz = core_clock_hz();
    // A watcher that ended the run (end_run) is served out in run_until's loop, as without this.
    if (!s_.reset_requested && !s_.end_run && !stopped() && hz != 0 && sched_.now() < slice_.run_target &&
        !dbg_.needs_control()) {
      if (hz != s_.last_hz) {
        s_.last_hz = hz;
        systick_->clock_changed();
      }
      const std::uint64_t entries = s_.stats.exceptions;
      take_pending();
      result = s_.stats.exceptions != entries ? InPlace::Redirected : InPlace::Continue;
      // A fault the debugger trapped on the way into a handler stops as a lockup does.
      const bool trapped = dbg_.needs_control();
      if (trapped && result == InPlace::Continue) result = InPlace::Leave;
      if (stopped() || (trapped && result == InPlace::Redirected)) {
        // A lockup after a handler's address was set: Unicorn ignores a stop in this hook
        // then, so the next block ends the slice.
        slice_.stop_at = 0;
        slice_.stop_forced = true;
        result = InPlace::Redirected;
      }
    }
  }
  slice_.pc_override.reset();
  if (result != InPlace::Leave && !stopped() && !slice_.stop_forced) {
    const auto next = sched_.next_time();
    begin_slice(next ? std::min(*next, slice_.run_target) : slice_.run_target, sched_.now());
  }
  slice_.in = true;
  return result;
}

void Cpu::finish_slice(int err) {
  slice_.in = false;
  // Where the slice stopped inside its last block, that block ran only up to there: up to the
  // instruction a data access faulted in (which did not complete), or past a watched access.
  std::uint32_t fault_pc = 0;
  const bool data_fault = err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT ||
                          err == UC_ERR_READ_PROT;
  if (data_fault) {
    const std::uint32_t addr = slice_.mem_fault.valid ? slice_.mem_fault.address : pc();
    const auto [at, index] = data_fault_site(addr, err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT);
    fault_pc = at;
    std::tie(slice_.cycles, slice_.insns) = counts_at(index);
  } else if (const auto ran = dbg_.watch_stop_index()) {
    std::tie(slice_.cycles, slice_.insns) = counts_at(*ran);
    const std::uint32_t rest = pc() & ~1u;
    if (cycle_timed() && rest - slice_.block_addr < slice_.block_size)
      cycle_->resume_at(rest, slice_.block_addr + slice_.block_size);
  }
  s_.instructions += slice_.insns - dbg_.carried_in_insns();
  s_.cycles += slice_.cycles - dbg_.carried_in();
  const DebugControl::SliceEnd end{err == UC_ERR_OK && slice_.stop == SliceStop::Unexplained,
                                   slice_.cycles,
                                   slice_.block_start,
                                   slice_.insns,
                                   slice_.block_addr,
                                   slice_.block_size,
                                   slice_.hz,
                                   slice_.base};
  sched_.advance_to(slice_.base + cycles_to_picos(dbg_.timed_cycles(end), slice_.hz));
  slice_.cycles = 0;
  slice_.block_start = 0;
  slice_.insns = 0;
  slice_.block_insns = 0;
  ++s_.stats.slices;
  if (stopped()) return;
  const std::uint32_t at = pc();
  if (err != UC_ERR_OK) {
    emulator_fault(err, at, fault_pc);
    return;
  }
  if (slice_.flush) {
    // The block was translated without the stop address: translate it again with it.
    uc_ctl_remove_cache(uc_, slice_.flush_block, slice_.flush_block + slice_.flush_size);
    slice_.flush = false;
  }
  if (slice_.fault) {
    const RaisedFault f = *slice_.fault;
    slice_.fault.reset();
    if (at == f.pc) raise_fault(f);
    return;
  }
  if (s_.fp_stop != 0 && at == s_.fp_stop) {
    s_.fp_stop = 0;
    if (hook_.fp_denied) raise_fault({fault_kind::kNoCoprocessor, at, at, exc::kUsageFault, Cfsr::NOCP.mask(), 0, at});
    return;
  }
  if (slice_.stop == SliceStop::SleepOnExit || slice_.stop == SliceStop::Wfe) {
    s_.core = CoreState::Sleeping;
    s_.wfe = slice_.stop == SliceStop::Wfe;
    return;
  }
  if (slice_.stop != SliceStop::Unexplained) return;
  // Nothing of ours stopped the run: the last instruction was a WFI.
  const std::uint8_t* p2 = mem_->at(at - 2, 2);
  const std::uint8_t* p4 = mem_->at(at - 4, 4);
  if ((p2 && halfword(p2) == kWfi16) || (p4 && halfword(p4) == kHint32First && halfword(p4 + 2) == kWfi32Second)) {
    s_.core = CoreState::Sleeping;
    s_.wfe = false;
  }
}

Cpu::BlockInfo Cpu::decode_block(std::uint32_t addr, std::uint32_t size, bool cached) {
  BlockInfo b;
  b.size = size;
  const std::uint8_t* p = mem_->at(addr, size);
  if (!p) {
    b.count = static_cast<std::uint16_t>(std::max<std::uint32_t>(1, size / 3));  // code outside memory: estimate
    b.timing.cycles = b.count;
    return b;
  }
  std::uint32_t off = 0;
  std::uint8_t it = 0;
  while (off + 2 <= size) {
    const std::uint16_t hw1 = halfword(p + off);
    if (thumb::in_it_block(it))
      it = thumb::it_advance(it);
    else if (thumb::is_it(hw1))
      it = static_cast<std::uint8_t>(hw1 & 0xFF);
    std::uint32_t len = 2;
    if (thumb::is_32bit(hw1) && off + 4 <= size) {
      len = 4;
      if (b.fp_offset < 0 && thumb::is_fp(hw1, halfword(p + off + 2))) b.fp_offset = static_cast<std::int16_t>(off);
    }
    ++b.count;
    off += len;
  }
  b.it_open = thumb::in_it_block(it);
  b.checks = block_checks(p, size);
  b.timing = cycle_->summarize(p, addr, size, cached, nullptr);
  return b;
}

void Cpu::on_block(std::uint32_t addr, std::uint32_t size) {
  // The rest of a block a debugger stop cut: no boundary for the run without the stop.
  const bool continuing = hook_.debug_hot && dbg_.take_continuing();
  if (!continuing && (slice_.cycles >= slice_.stop_at ||
                      (hook_.irq_watch && nvic_->best_pending() != 0 && can_preempt(nvic_->best_pending())))) {
    const InPlace next = hook_.fast_forward ? continue_slice(addr) : InPlace::Leave;
    if (next == InPlace::Leave) {
      note_stop(SliceStop::Ours);
      uc_emu_stop(uc_);
      return;
    }
    if (next == InPlace::Redirected) return;  // Unicorn goes on at the handler
  }
  if (hook_.debug_hot && dbg_.armed() && dbg_.block(addr, size)) {
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
    return;
  }
  BlockInfo local;
  BlockInfo* b = &local;
  std::uint32_t flash_off = ~0u;
  if (addr < kFlashSize)
    flash_off = addr;
  else if (addr - kFlashBase < kFlashSize)
    flash_off = addr - kFlashBase;
  if (flash_off != ~0u) {
    BlockInfo& cached = flash_blocks_.at(flash_off);
    if (cached.size != size) cached = decode_block(addr, size, true);
    b = &cached;
  } else {
    local = decode_block(addr, size, false);  // RAM code may change under us: not cached
  }
  if (hook_.fp_denied && b->fp_offset >= 0 && addr + static_cast<std::uint32_t>(b->fp_offset) != slice_.until) {
    // Run up to the FP instruction, then fault there (next slice, with it as the stop address).
    s_.fp_stop = addr + static_cast<std::uint32_t>(b->fp_offset);
    if (b->fp_offset > 0) {
      slice_.flush = true;
      slice_.flush_block = addr;
      slice_.flush_size = size;
    }
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
    return;
  }
  slice_.divide_count = 0;
  if (b->checks != 0 && check_block(addr, size, b->checks)) {
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
    return;
  }
  // Skipped passes would pass over breakpoints, a step's end and watched accesses.
  if (hook_.fast_forward && !hook_.debug_watching && flash_off != ~0u) {
    const auto now = static_cast<std::uint32_t>(s_.instructions + slice_.insns);
    const std::uint32_t since = now - b->seen;
    b->seen = now;
    if (since <= kMaxPass) {
      if (b->wait > 0)
        --b->wait;
      else
        ff_->probe(addr, b->level, b->wait);
    }
  }
  slice_.block_addr = addr;
  slice_.block_size = size;
  slice_.block_it = slice_.it_open ? xpsr_it(reg(UC_ARM_REG_XPSR)) : 0;
  slice_.it_open = b->it_open || thumb::in_it_block(slice_.block_it);
  if (cycle_timed()) slice_.cycles += cycle_->enter(b->timing, addr, size);
  // The first FP instruction after a lazy entry saves the frame's FP part first.
  if (hook_.lazy_fp && b->fp_offset >= 0) {
    set_lazy_fp(false);
    if (cycle_timed()) slice_.cycles += timing::kFpStateCycles;
  }
  slice_.block_start = slice_.cycles;
  slice_.block_insns = slice_.insns;
  slice_.block_dyn = 0;
  slice_.last_refill = b->timing.last_refill;
  s_.entry_unstarted = false;
  slice_.site_known = false;
  slice_.cycles += cycle_timed() ? b->timing.cycles + divide_cycles_before(b->count) : b->count;
  slice_.insns += b->count;
  if (hook_.wake_watching) wake_->note_block(addr, b->count);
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
  cpu->slice_.mem_fault = Slice::MemFault{true, type, static_cast<std::uint32_t>(addr), cpu->pc()};
  return false;
}

std::uint64_t Cpu::mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* ctx) {
  auto* c = static_cast<PageContext*>(ctx);
  Cpu& cpu = *c->cpu;
  const std::uint32_t addr = c->page + static_cast<std::uint32_t>(offset);
  const auto outer_pc = cpu.slice_.pc_override;
  cpu.begin_access(addr, size, false, 0);
  const std::uint32_t v = cpu.router_.read(addr, size);
  cpu.end_access(addr, v, outer_pc);
  return v;
}

void Cpu::mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* ctx) {
  auto* c = static_cast<PageContext*>(ctx);
  Cpu& cpu = *c->cpu;
  const std::uint32_t addr = c->page + static_cast<std::uint32_t>(offset);
  const auto outer_pc = cpu.slice_.pc_override;
  cpu.begin_access(addr, size, true, static_cast<std::uint32_t>(value));
  cpu.router_.write(addr, static_cast<std::uint32_t>(value), size);
  cpu.end_access(addr, 0, outer_pc);
}

}  // namespace sim
