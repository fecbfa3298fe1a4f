// The core's side of a debugger: breakpoints, single steps, watchpoints, halts and trapped
// faults, all stopping on instruction boundaries without moving the clock off the instruction
// count.
//
// A breakpoint inside a translated block cuts the block there (Unicorn's stop address, after
// dropping the block's translation), and a step cuts the block after one instruction. The
// cycles run in the cut part are carried instead of put on the clock, and the rest of the
// block runs with the block's own start time when the run goes on, as it would have without
// the stop: models see the same times and events fire between the same instructions.
#include "cortexm/cpu.h"

#include "cpu_debug_state.h"
#include "cpu_internal.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

using namespace cpu_detail;

const DebugEvent& Cpu::debug_event() const { return dbg_->reported; }

void Cpu::set_trap_faults(bool on) { dbg_->trap_faults = on; }

void Cpu::request_debug_stop() {
  ++epoch_;
  dbg_->halt_requested = true;
}

void Cpu::single_step() {
  ++epoch_;
  dbg_->stepping = true;
  dbg_->step_armed = false;
  dbg_->step_blocks = 0;
}

Picos Cpu::debug_time() const {
  return sched_.now() + (dbg_->carry ? cycles_to_picos(dbg_->carry, dbg_->carry_hz) : 0);
}

void Cpu::add_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  auto& bps = dbg_->breakpoints;
  const auto it = std::lower_bound(bps.begin(), bps.end(), addr);
  if (it != bps.end() && *it == addr) return;
  bps.insert(it, addr);
}

void Cpu::remove_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  auto& bps = dbg_->breakpoints;
  const auto it = std::lower_bound(bps.begin(), bps.end(), addr);
  if (it == bps.end() || *it != addr) return;
  bps.erase(it);
  if (dbg_->until == addr && !dbg_->stepping) drop_cut();
}

// A block cut at a breakpoint that is gone must not stop there later: its translation goes
// (the cut block starts at most a page before the cut).
void Cpu::drop_cut() {
  const std::uint32_t at = dbg_->until;
  dbg_->until = 0;
  constexpr std::uint32_t kPage = 0x1000;  // the emulator's code page
  drop_code(at > kPage ? at - kPage : 0, at + 2);
}

// Nothing to drop before the first run, and a removal then would make all of Unicorn's code
// buffer resident.
void Cpu::drop_code(std::uint32_t begin, std::uint32_t end) {
  if (translated_) uc_ctl_remove_cache(uc_, begin, end);
}

bool Cpu::debug_needs_control() const {
  return debug_hot_ || dbg_->halt_requested || dbg_->event.kind != DebugEvent::Kind::None;
}

// Fast-forward is exact, so leaving it off while the debugger watches changes no result; it
// would otherwise skip passes over a breakpoint, a step's end or a watched access.
void Cpu::update_debug_flags() {
  const auto& d = *dbg_;
  debug_hot_ = d.armed() || d.continuing;
  debug_watching_ = debug_hot_ || !d.watches.empty();
}

bool Cpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0) return false;
  CpuDebugState::Watch w{addr, len, kind, host_ptr(addr, 1) == nullptr, 0};
  if (w.mmio) {
    if (!router_.device_at(addr)) return false;
  } else {
    const int type = kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // Unicorn matches a hook on the access's first byte: widen by a word below.
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Cpu::hook_watch), this, addr > 3 ? addr - 3 : 0,
                    std::uint64_t{addr} + len - 1) != UC_ERR_OK)
      return false;
    w.hook = h;
  }
  dbg_->watches.push_back(w);
  update_mmio_watch();
  update_debug_flags();
  return true;
}

void Cpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  auto& ws = dbg_->watches;
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->addr != addr || it->len != len || it->kind != kind) continue;
    if (!it->mmio) uc_hook_del(uc_, it->hook);
    ws.erase(it);
    break;
  }
  update_mmio_watch();
  update_debug_flags();
}

void Cpu::clear_debug_points() {
  for (const auto& w : dbg_->watches)
    if (!w.mmio) uc_hook_del(uc_, w.hook);
  dbg_->watches.clear();
  dbg_->breakpoints.clear();
  if (!dbg_->stepping && dbg_->until) drop_cut();
  update_mmio_watch();
  update_debug_flags();
}

void Cpu::update_mmio_watch() {
  const bool any = std::any_of(dbg_->watches.begin(), dbg_->watches.end(), [](const auto& w) { return w.mmio; });
  if (any == dbg_->mmio_hooked) return;
  dbg_->mmio_hooked = any;
  if (any)
    router_.set_access_hook([this](std::uint32_t a, unsigned size, bool write) { debug_watch_hit(a, size, write); });
  else
    router_.set_access_hook({});
}

void Cpu::hook_watch(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t, void* self) {
  static_cast<Cpu*>(self)->debug_watch_hit(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size),
                                           type == UC_MEM_WRITE);
}

void Cpu::debug_watch_hit(std::uint32_t addr, unsigned size, bool write) {
  auto& d = *dbg_;
  if (d.host_access || d.event.kind != DebugEvent::Kind::None) return;
  for (const auto& w : d.watches) {
    if (addr >= w.addr + w.len || addr + size <= w.addr) continue;
    if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
    d.event = DebugEvent{DebugEvent::Kind::Watchpoint, std::max(addr, w.addr), w.kind, write, {}};
    request_stop();  // at the end of this block: the access has happened, the clock stays exact
    return;
  }
}

void Cpu::debug_reset() {
  auto& d = *dbg_;
  d.event = d.reported = {};
  d.halt_requested = false;
  d.resumed_from_stop = false;
  d.skip_bp = CpuDebugState::kNone;
  d.stepping = false;
  d.until = 0;
  d.carry = d.carried_in = 0;
  d.continuing = false;
  d.fault = {};
}

// Before a run: settle what the last debugger stop left.
void Cpu::debug_resume() {
  auto& d = *dbg_;
  const std::uint32_t at = pc() & ~1u;
  if (d.carry && (at != d.carry_pc || state_ != CoreState::Executing)) {
    // The rest of the cut block does not run (the debugger moved the PC, or the step was a
    // WFI): the carried cycles go on the clock now.
    sched_.advance_to(sched_.now() + cycles_to_picos(d.carry, d.carry_hz));
    d.carry = 0;
  }
  d.continuing = d.carry != 0;
  if (d.fault.pending) {
    const CpuDebugState::Fault f = d.fault;
    d.fault = {};
    if (at == f.pc && !stopped()) {
      // Continuing from a trapped fault takes it, as the core would have.
      d.delivering_fault = true;
      raise_fault(f.kind, f.pc, f.address, f.target, f.cfsr, f.hfsr, f.return_address);
      d.delivering_fault = false;
      d.continuing = false;
      d.carry = 0;
    }
  }
  // The block hook looks at the debugger only when there is something to look at.
  update_debug_flags();
  const bool resumed = std::exchange(d.resumed_from_stop, false);
  d.skip_bp = resumed && d.armed() ? at : CpuDebugState::kNone;  // step over the breakpoint it stopped at
  if (d.stepping && !d.step_armed) {
    d.step_armed = true;
    const std::uint8_t* p = host_ptr(at, 2);
    const std::uint32_t len = p && thumb::is_32bit(thumb::halfword(p)) ? 4 : 2;
    d.step_pc = at;
    d.step_end = at + len;
    d.until = d.step_end;
    drop_code(at, at + len);  // translated again, cut after the one instruction
  }
}

// At the top of the run loop: a stop to report ends the run.
bool Cpu::debug_stopped() {
  auto& d = *dbg_;
  if (d.halt_requested && d.event.kind == DebugEvent::Kind::None) d.event.kind = DebugEvent::Kind::Request;
  d.halt_requested = false;
  if (d.event.kind == DebugEvent::Kind::None) return false;
  if (d.event.kind == DebugEvent::Kind::Fault) set_reg(UC_ARM_REG_PC, d.fault.pc | 1u);
  d.reported = std::exchange(d.event, {});
  d.resumed_from_stop = true;
  return true;
}

// Called by the block hook before a block runs; true stops the run before it.
bool Cpu::debug_block(std::uint32_t addr, std::uint32_t size) {
  auto& d = *dbg_;
  if (d.stepping) {
    d.skip_bp = CpuDebugState::kNone;
    if (d.step_blocks++ == 0) return false;  // the stepped instruction
    // A branch ended the step: the next block's start is an ordinary boundary.
    d.stepping = false;
    d.until = 0;
    drop_code(d.step_pc, d.step_end);
    d.event = DebugEvent{DebugEvent::Kind::Step, addr, {}, false, {}};
    return true;
  }
  const bool skip = std::exchange(d.skip_bp, CpuDebugState::kNone) == addr;
  const auto& bps = d.breakpoints;
  auto it = std::lower_bound(bps.begin(), bps.end(), addr);
  if (it != bps.end() && *it == addr) {
    if (!skip) {
      d.event = DebugEvent{DebugEvent::Kind::Breakpoint, addr, {}, false, {}};
      return true;
    }
    ++it;
  }
  // The first breakpoint inside the block on an instruction boundary (one in the middle of
  // a 32-bit instruction is never reached).
  const std::uint8_t* code = host_ptr(addr, size);
  std::uint32_t off = 0;
  for (; it != bps.end() && *it < addr + size && code; ++it) {
    while (off < *it - addr && off + 2 <= size) off += thumb::is_32bit(thumb::halfword(code + off)) ? 4 : 2;
    if (off == *it - addr) break;
  }
  if (!code || it == bps.end() || *it >= addr + size || d.until == *it) return false;
  // Run up to it in a block cut there (the breakpoint this block starts on is still to be
  // stepped over then).
  if (skip) d.skip_bp = addr;
  d.until = *it;
  drop_code(addr, addr + size);
  return true;
}

// At the end of a slice: the cycles that go on the clock now.
std::uint64_t Cpu::debug_timed_cycles(bool ok) {
  auto& d = *dbg_;
  if (d.carried_in && cycles_ == d.carried_in && (pc() & ~1u) == d.carry_pc) {
    // Stopped before the rest of a cut block ran: it is still to come, with its cycles.
    d.carry = d.carried_in;
    d.continuing = true;
    return 0;
  }
  // Only a run that ended on the cut itself (a stop of ours ends before a block).
  if (!ok || slice_stop_ != SliceStop::Unexplained || d.until == 0 || (pc() & ~1u) != d.until) return cycles_;
  const std::uint32_t at = d.until;
  d.until = 0;
  drop_code(block_addr_, block_addr_ + block_size_);  // the cut translation
  d.carry = cycles_ - block_start_;
  d.carry_pc = at;
  d.carry_hz = slice_hz_;
  d.event = DebugEvent{d.stepping ? DebugEvent::Kind::Step : DebugEvent::Kind::Breakpoint, at, {}, false, {}};
  d.stepping = false;
  return block_start_;
}

bool Cpu::debug_trap_fault(const char* kind, std::uint32_t at, std::uint32_t address, unsigned target,
                           std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t return_address) {
  auto& d = *dbg_;
  if (d.delivering_fault) return false;
  d.fault = CpuDebugState::Fault{true, kind, at, address, target, cfsr_bits, hfsr_bits, return_address};
  d.event = DebugEvent{DebugEvent::Kind::Fault, address, {}, false, kind};
  d.stepping = false;
  d.until = 0;
  diag_.fault("CPU", strprintf("%s at pc 0x%08x, address 0x%08x: stopped in the debugger", kind, at, address));
  if (in_slice_) {
    // The PC is set once the run has ended (a PC write in a hook would cancel the stop).
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
  }
  return true;
}

std::size_t Cpu::debug_read_mem(std::uint32_t addr, void* out, std::size_t size) {
  auto* dst = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < size;) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = host_ptr(a, 1)) {
      dst[i++] = *p;
      continue;
    }
    // A register: one access of the width the debugger asked for where it is aligned.
    const unsigned width = (size - i >= 4 && a % 4 == 0) ? 4 : (size - i >= 2 && a % 2 == 0) ? 2 : 1;
    const auto v = router_.peek(a, width);
    if (!v) return i;
    for (unsigned b = 0; b < width; ++b) dst[i + b] = static_cast<std::uint8_t>(*v >> (8 * b));
    i += width;
  }
  return size;
}

bool Cpu::debug_write_mem(std::uint32_t addr, const void* data, std::size_t size) {
  ++epoch_;
  const auto* src = static_cast<const std::uint8_t*>(data);
  bool code = false;
  for (std::size_t i = 0; i < size;) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (std::uint8_t* p = host_ptr(a, 1)) {
      code = code || (p >= flash_.get() && p < flash_.get() + kFlashSize);
      *p = src[i++];
      continue;
    }
    if (!router_.device_at(a)) return false;
    const unsigned width = (size - i >= 4 && a % 4 == 0) ? 4 : (size - i >= 2 && a % 2 == 0) ? 2 : 1;
    std::uint32_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= std::uint32_t{src[i + b]} << (8 * b);
    dbg_->host_access = true;
    router_.write(a, v, width);
    dbg_->host_access = false;
    i += width;
  }
  if (code) {
    // Only the written range: a whole flush of Unicorn's code cache costs far more.
    const std::uint32_t off = (addr >= kFlashBase ? addr - kFlashBase : addr) & ~1u;
    const std::uint32_t end = std::min<std::uint32_t>(kFlashSize, off + static_cast<std::uint32_t>(size) + 2);
    drop_code(off, end);
    drop_code(kFlashBase + off, kFlashBase + end);
    // A cached block that ends in the range may start well before it.
    const std::uint32_t from = off > 0x1000 ? off - 0x1000 : 0;
    std::fill(flash_blocks_.begin() + from / 2, flash_blocks_.begin() + end / 2, BlockInfo{});
  }
  return true;
}

}  // namespace sim
