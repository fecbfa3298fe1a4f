// A breakpoint inside a translated block cuts the block there (Unicorn's stop address, after
// dropping the block's translation), and a step cuts the block after one instruction. The
// cycles run in the cut part are carried instead of put on the clock, and the rest of the
// block runs with the block's own start time when the run goes on, as it would have without
// the stop: models see the same times and events fire between the same instructions.
#include "cortexm/debug_control.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "access_site.h"
#include "core_access.h"
#include "core_memory.h"
#include "cortexm/mmio_router.h"
#include "cpu_internal.h"
#include "thumb_decode.h"

namespace sim {

// A watched access the engine stopped right after (inside its instruction): the instruction
// and the access, finished once the run has ended.
struct DebugControl::WatchStop {
  AccessSite site;
  std::uint32_t address = 0;
  bool mmio = false;                    // the access was a register's (a load's value is what the bus answered)
  bool before = false;                  // the stop is on the instruction, its access undone or held back
  std::array<std::uint8_t, 8> saved{};  // before: the RAM bytes a store overwrote
  unsigned size = 0;
};

DebugControl::DebugControl(CoreAccess& core) : core_(core) {}
DebugControl::~DebugControl() = default;

void DebugControl::request_stop() {
  core_.disturb();
  s_.halt_requested = true;
}

void DebugControl::single_step() {
  core_.disturb();
  s_.stepping = true;
  s_.step_armed = false;
  s_.step_blocks = 0;
}

void DebugControl::stop_at_count(std::uint64_t count) {
  core_.disturb();
  s_.stop_at_count = count;
  update_flags();
}

void DebugControl::set_points(const Points& p) {
  clear_points();
  for (auto b : p.breakpoints) add_breakpoint(b);
  for (const auto& w : p.watches) add_watchpoint(w.addr, w.len, w.kind);
}

Picos DebugControl::time() const {
  const Picos now = core_.scheduler().now();
  return s_.carry ? std::max(now, s_.carry_base + cycles_to_picos(s_.carry, s_.carry_hz)) : now;
}

void DebugControl::add_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  auto& bps = s_.breakpoints;
  const auto it = std::lower_bound(bps.begin(), bps.end(), addr);
  if (it != bps.end() && *it == addr) return;
  bps.insert(it, addr);
}

void DebugControl::remove_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  auto& bps = s_.breakpoints;
  const auto it = std::lower_bound(bps.begin(), bps.end(), addr);
  if (it == bps.end() || *it != addr) return;
  bps.erase(it);
  if (s_.until == addr && !s_.stepping) drop_cut();
}

// A block cut at a breakpoint that is gone must not stop there later: its translation goes
// (the cut block starts at most a page before the cut).
void DebugControl::drop_cut() {
  const std::uint32_t at = s_.until;
  s_.until = 0;
  constexpr std::uint32_t kPage = 0x1000;  // the emulator's code page
  core_.drop_code(at > kPage ? at - kPage : 0, at + 2);
}

// Fast-forward is exact, so leaving it off while the debugger watches changes no result; it
// would otherwise skip passes over a breakpoint, a step's end or a watched access.
void DebugControl::update_flags() {
  hot_ = s_.armed() || s_.continuing;
  watching_ = hot_ || !s_.watches.empty();
  core_.hook_debugger(hot_, watching_);
}

bool DebugControl::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0 || std::uint64_t{addr} + len > 0x1'0000'0000ull) return false;
  Watch w{addr, len, kind, core_.memory().at(addr, 1) == nullptr};
  if (w.mmio && !core_.bus().device_at(addr)) return false;
  s_.watches.push_back(w);
  update_memory_hook();
  if (!w.mmio && !memory_hook_) {
    s_.watches.pop_back();
    return false;
  }
  update_mmio_watch();
  update_flags();
  return true;
}

void DebugControl::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  auto& ws = s_.watches;
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->addr != addr || it->len != len || it->kind != kind) continue;
    ws.erase(it);
    break;
  }
  update_memory_hook();
  update_mmio_watch();
  update_flags();
}

void DebugControl::clear_points() {
  s_.watches.clear();
  s_.breakpoints.clear();
  if (!s_.stepping && s_.until) drop_cut();
  update_memory_hook();
  update_mmio_watch();
  update_flags();
}

void DebugControl::update_memory_hook() {
  const bool any = std::any_of(s_.watches.begin(), s_.watches.end(), [](const auto& w) { return !w.mmio; });
  if (any == memory_hook_.has_value()) return;
  if (any) {
    // Flash and both SRAMs lie below the peripherals, whose accesses the bus places.
    memory_hook_ = core_.hook_memory(0, 0x3FFF'FFFF, true, true);
  } else {
    core_.unhook_memory(*memory_hook_);
    memory_hook_.reset();
  }
}

void DebugControl::update_mmio_watch() {
  const bool any = std::any_of(s_.watches.begin(), s_.watches.end(), [](const auto& w) { return w.mmio; });
  if (any == mmio_hooked_) return;
  mmio_hooked_ = any;
  if (any)
    core_.bus().set_access_hook([this](std::uint32_t a, unsigned size, bool write, std::uint32_t value) {
      return watch_hit(a, size, write, value);
    });
  else
    core_.bus().set_access_hook({});
}

bool DebugControl::watch_hit(std::uint32_t addr, unsigned size, bool write, std::uint32_t value) {
  if (host_access_) return true;
  // Every access is placed, watched or not: the next one is then looked for after it.
  const AccessSite* site =
      core_.access_site(addr, size, write, write ? std::optional<std::uint32_t>(value) : std::nullopt);
  if (s_.event.kind != DebugEvent::Kind::None || watch_stop_) return true;
  for (const auto& w : s_.watches) {
    if (addr >= w.addr + w.len || addr + size <= w.addr) continue;
    if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
    s_.event = DebugEvent{DebugEvent::Kind::Watchpoint, std::max(addr, w.addr), w.kind, write, {}};
    // A site that a later instruction of the block could have made as well is a guess, unless
    // every access before it in the block was placed (memory's too): then it is the first
    // instruction after them that fits. Finishing a guessed instruction would run the wrong one.
    if (site && site->uncertain && !memory_hook_) site = nullptr;
    auto stop = std::make_unique<WatchStop>();
    if (site) {
      stop->site = *site;
      stop->address = addr;
      stop->mmio = core_.memory().at(addr, 1) == nullptr;
      stop->size = std::min(size, 8u);
      // Before the instruction, its access must be one that can be undone or held back: the
      // first of the instruction (an earlier one has had its effect: a register loaded, a word
      // stored), of RAM or held back on the bus. After a first, the stop is after it.
      stop->before = s_.watch_before && site->access == 0;
      if (stop->before && write && !stop->mmio)
        std::memcpy(stop->saved.data(), core_.memory().at(addr, size), stop->size);
    }
    if (site && !thumb::in_it_block(site->it) && (stop->before || can_finish(*stop))) {
      // The engine stops right after this access, before anything else of the block runs; the
      // instruction is finished, or put back to before it, when the run has ended.
      const bool held_back = stop->before && stop->mmio;
      watch_stop_ = std::move(stop);
      core_.stop_engine();
      return !held_back;
    }
    core_.request_stop();  // at the end of this block
    return true;
  }
  return true;
}

// Loads and stores of core and FP registers whose accesses all go to RAM or to a register
// block; not the exclusives (the monitor is the engine's), table branches or loads of the PC,
// nor an instruction of an IT block (the engine does not stop right after its access).
bool DebugControl::can_finish(const WatchStop& w) const {
  using Kind = thumb::MemOp::Kind;
  const thumb::MemOp& op = w.site.op;
  if (op.kind == Kind::Exclusive || op.kind == Kind::Table) return false;
  if (op.load && op.kind == Kind::Single && op.rt == 15) return false;
  if (op.load && op.kind == Kind::Multiple && (op.list & 0x8000)) return false;
  if (w.mmio && op.size > 4) return false;
  const std::uint32_t step = op.kind == Kind::Multiple || op.kind == Kind::Dual ? 4 : op.size;
  const std::uint32_t first = w.address - w.site.access * step;
  for (unsigned j = w.site.access + 1u; j < op.count; ++j) {
    const std::uint32_t a = first + j * step;
    const std::uint8_t* p = core_.memory().at(a, op.size);
    if (p ? core_.memory().in_flash(p) && !op.load : !core_.bus().device_at(a)) return false;
  }
  return true;
}

namespace {
int core_reg(unsigned r) {
  if (r == 13) return UC_ARM_REG_SP;
  if (r == 14) return UC_ARM_REG_LR;
  return UC_ARM_REG_R0 + static_cast<int>(r);
}
}  // namespace

// The engine ran the instruction's accesses up to the watched one: that one's effect on the
// registers, the accesses after it, the write-back, then the PC and ITSTATE past it.
void DebugControl::finish(const WatchStop& w) {
  using Kind = thumb::MemOp::Kind;
  const thumb::MemOp& op = w.site.op;
  const bool fp = op.kind == Kind::Fp || op.kind == Kind::FpMultiple;
  const std::uint32_t step = op.kind == Kind::Multiple || op.kind == Kind::Dual ? 4 : op.size;
  const std::uint32_t first = w.address - w.site.access * step;
  const std::uint32_t base = op.rn < 15 ? core_.reg(core_reg(op.rn)) : 0;
  std::uint32_t loaded_base = base;
  bool base_loaded = false;
  host_access_ = true;
  for (unsigned j = w.site.access; j < op.count; ++j) {
    const std::uint32_t a = first + j * step;
    const unsigned r = op.register_of(j);
    std::uint8_t* p = core_.memory().at(a, op.size);
    if (op.load) {
      std::uint64_t v = 0;
      if (p)
        std::memcpy(&v, p, op.size);
      else
        v = j == w.site.access ? core_.last_load_value() : core_.bus().read(a, op.size);
      if (fp) {
        core_.set_reg(UC_ARM_REG_S0 + static_cast<int>(r), static_cast<std::uint32_t>(v));
        if (op.size == 8) core_.set_reg(UC_ARM_REG_S0 + static_cast<int>(r) + 1, static_cast<std::uint32_t>(v >> 32));
        continue;
      }
      auto word = static_cast<std::uint32_t>(v);
      if (op.sign && op.size < 4) {
        const int unused = 32 - 8 * op.size;
        word = static_cast<std::uint32_t>(static_cast<std::int32_t>(word << unused) >> unused);
      }
      if (r == op.rn) {
        loaded_base = word;
        base_loaded = true;
      } else {
        core_.set_reg(core_reg(r), word);
      }
    } else if (j > w.site.access) {
      std::uint64_t v = fp ? core_.reg(UC_ARM_REG_S0 + static_cast<int>(r)) : core_.reg(core_reg(r));
      if (fp && op.size == 8) v |= std::uint64_t{core_.reg(UC_ARM_REG_S0 + static_cast<int>(r) + 1)} << 32;
      if (p)
        std::memcpy(p, &v, op.size);
      else
        core_.bus().write(a, static_cast<std::uint32_t>(v), op.size);
    }
  }
  host_access_ = false;
  if (op.rn < 15) {
    if (base_loaded)
      core_.set_reg(core_reg(op.rn), loaded_base);
    else if (op.wback)
      core_.set_reg(core_reg(op.rn), thumb::written_back(op, base));
  }
  core_.set_reg(UC_ARM_REG_PC, (w.site.pc + w.site.length) | 1u);
  core_.set_it_state(thumb::in_it_block(w.site.it) ? thumb::it_advance(w.site.it) : 0);
}

std::optional<unsigned> DebugControl::watch_stop_index() {
  if (!watch_stop_) return std::nullopt;
  const std::unique_ptr<WatchStop> w = std::move(watch_stop_);
  watch_cut_ = true;
  if (w->before) {
    // On the instruction: a store to RAM gets its bytes back (a register's access was held
    // back); the registers are still those before it. It runs when the run goes on.
    if (w->size > 0 && !w->mmio) {
      if (std::uint8_t* p = core_.memory().at(w->address, w->size)) {
        if (s_.event.write) std::memcpy(p, w->saved.data(), w->size);
      }
    }
    core_.set_reg(UC_ARM_REG_PC, w->site.pc | 1u);
    core_.set_it_state(w->site.it);
    watch_cut_last_ = false;
    watch_cut_pc_ = w->site.pc;
    return w->site.index;
  }
  finish(*w);
  watch_cut_last_ = w->site.last;
  watch_cut_pc_ = w->site.pc + w->site.length;
  return w->site.index + 1u;
}

void DebugControl::reset() {
  watch_stop_.reset();
  watch_cut_ = false;
  s_.event = s_.reported = {};
  s_.halt_requested = false;
  s_.resumed_from_stop = false;
  s_.skip_bp = kNone;
  s_.stepping = false;
  s_.until = 0;
  s_.carry = s_.carried_in = 0;
  s_.carry_insns = s_.carried_in_insns = 0;
  s_.continuing = false;
  s_.fault_pending = false;
  s_.fault = {};
}

void DebugControl::resume(bool executing, bool stopped) {
  const std::uint32_t at = core_.pc() & ~1u;
  if (s_.carry && (at != s_.carry_pc || !executing)) {
    // The rest of the cut block does not run (the debugger moved the PC, or the step was a
    // WFI): the carried cycles go on the clock now.
    core_.scheduler().advance_to(s_.carry_base + cycles_to_picos(s_.carry, s_.carry_hz));
    s_.carry = 0;
    s_.carry_insns = 0;
  }
  s_.continuing = s_.carry != 0;
  if (s_.fault_pending) {
    const RaisedFault f = s_.fault;
    s_.fault_pending = false;
    s_.fault = {};
    if (at == f.pc && !stopped) {
      // Continuing from a trapped fault takes it, as the core would have.
      delivering_fault_ = true;
      core_.raise_fault(f);
      delivering_fault_ = false;
      s_.continuing = false;
      s_.carry = 0;
      s_.carry_insns = 0;
    }
  }
  // The block hook looks at the debugger only when there is something to look at.
  update_flags();
  const bool resumed = std::exchange(s_.resumed_from_stop, false);
  s_.skip_bp = resumed && s_.armed() ? at : kNone;  // step over the breakpoint it stopped at
  if (s_.stepping && !s_.step_armed) {
    s_.step_armed = true;
    const std::uint8_t* p = core_.memory().at(at, 2);
    const std::uint32_t len = p && thumb::is_32bit(thumb::halfword(p)) ? 4 : 2;
    s_.step_pc = at;
    s_.step_end = at + len;
    s_.until = s_.step_end;
    core_.drop_code(at, at + len);  // translated again, cut after the one instruction
  }
}

bool DebugControl::take_stop() {
  if (s_.halt_requested && s_.event.kind == DebugEvent::Kind::None) s_.event.kind = DebugEvent::Kind::Request;
  s_.halt_requested = false;
  if (s_.event.kind == DebugEvent::Kind::None) return false;
  if (s_.event.kind == DebugEvent::Kind::Fault) core_.set_reg(UC_ARM_REG_PC, s_.fault.pc | 1u);
  if (s_.event.kind == DebugEvent::Kind::Bkpt) core_.set_reg(UC_ARM_REG_PC, s_.event.address | 1u);
  s_.reported = std::exchange(s_.event, {});
  s_.resumed_from_stop = true;
  return true;
}

bool DebugControl::block(std::uint32_t addr, std::uint32_t size) {
  if (s_.stop_at_count != kNoCount) {
    const std::uint64_t before = core_.instructions();
    if (before >= s_.stop_at_count) {
      s_.stop_at_count = kNoCount;
      s_.until = 0;
      s_.event = DebugEvent{DebugEvent::Kind::Step, addr, {}, false, {}};
      return true;
    }
    // The instruction of this block that reaches the count: the block is cut there.
    const std::uint8_t* code = core_.memory().at(addr, size);
    std::uint64_t n = before;
    std::uint32_t off = 0;
    while (code && off + 2 <= size && n < s_.stop_at_count) {
      off += thumb::is_32bit(thumb::halfword(code + off)) ? 4 : 2;
      ++n;
    }
    if (code && n == s_.stop_at_count && off < size) {
      if (s_.until == addr + off) return false;  // the cut block, run up to the cut
      s_.until = addr + off;
      core_.drop_code(addr, addr + size);
      return true;
    }
  }
  if (s_.stepping) {
    s_.skip_bp = kNone;
    if (s_.step_blocks++ == 0) return false;  // the stepped instruction
    // A branch ended the step: the next block's start is an ordinary boundary.
    s_.stepping = false;
    s_.until = 0;
    core_.drop_code(s_.step_pc, s_.step_end);
    s_.event = DebugEvent{DebugEvent::Kind::Step, addr, {}, false, {}};
    return true;
  }
  const bool skip = std::exchange(s_.skip_bp, kNone) == addr;
  const auto& bps = s_.breakpoints;
  auto it = std::lower_bound(bps.begin(), bps.end(), addr);
  if (it != bps.end() && *it == addr) {
    if (!skip) {
      s_.event = DebugEvent{DebugEvent::Kind::Breakpoint, addr, {}, false, {}};
      return true;
    }
    ++it;
  }
  // The first breakpoint inside the block on an instruction boundary (one in the middle of
  // a 32-bit instruction is never reached).
  const std::uint8_t* code = core_.memory().at(addr, size);
  std::uint32_t off = 0;
  for (; it != bps.end() && *it < addr + size && code; ++it) {
    while (off < *it - addr && off + 2 <= size) off += thumb::is_32bit(thumb::halfword(code + off)) ? 4 : 2;
    if (off == *it - addr) break;
  }
  if (!code || it == bps.end() || *it >= addr + size || s_.until == *it) return false;
  // Run up to it in a block cut there (the breakpoint this block starts on is still to be
  // stepped over then).
  if (skip) s_.skip_bp = addr;
  s_.until = *it;
  core_.drop_code(addr, addr + size);
  return true;
}

std::uint64_t DebugControl::timed_cycles(const SliceEnd& end) {
  const std::uint32_t pc = core_.pc() & ~1u;
  if (std::exchange(watch_cut_, false)) {
    // Stopped right after a watched access. At the end of its block that is a boundary as any
    // other; inside it, the rest of the block is still to come in this slice.
    if (watch_cut_last_) return end.cycles;
    s_.carry = end.cycles;
    s_.carry_insns = end.insns;
    s_.carry_base = end.base;
    s_.carry_pc = watch_cut_pc_;
    s_.carry_hz = end.hz;
    return end.block_start;
  }
  if (s_.carried_in && end.cycles == s_.carried_in && pc == s_.carry_pc) {
    // Stopped before the rest of a cut block ran: it is still to come, with its cycles.
    s_.carry = s_.carried_in;
    s_.carry_insns = s_.carried_in_insns;
    s_.continuing = true;
    return 0;
  }
  // Only a run that ended on the cut itself (a stop of ours ends before a block).
  if (!end.plain || s_.until == 0 || pc != s_.until) return end.cycles;
  const std::uint32_t at = s_.until;
  s_.until = 0;
  core_.drop_code(end.block_addr, end.block_addr + end.block_size);  // the cut translation
  s_.carry = end.cycles;
  s_.carry_insns = end.insns;
  s_.carry_base = end.base;
  s_.carry_pc = at;
  s_.carry_hz = end.hz;
  const bool counted = s_.stop_at_count != kNoCount && core_.instructions() >= s_.stop_at_count;
  if (counted) s_.stop_at_count = kNoCount;
  s_.event =
      DebugEvent{s_.stepping || counted ? DebugEvent::Kind::Step : DebugEvent::Kind::Breakpoint, at, {}, false, {}};
  s_.stepping = false;
  return end.block_start;
}

bool DebugControl::trap_fault(const RaisedFault& f) {
  if (delivering_fault_) return false;
  s_.fault_pending = true;
  s_.fault = f;
  s_.event = DebugEvent{DebugEvent::Kind::Fault, f.address, {}, false, f.kind};
  s_.stepping = false;
  s_.until = 0;
  // The PC is set once the run has ended (a PC write in a hook would cancel the stop).
  core_.stop_engine();
  return true;
}

bool DebugControl::bkpt(std::uint32_t pc) {
  if (!s_.trap_faults) return false;
  s_.event = DebugEvent{DebugEvent::Kind::Bkpt, pc, {}, false, {}};
  s_.stepping = false;
  s_.until = 0;
  core_.stop_engine();
  return true;
}

std::size_t DebugControl::read_mem(std::uint32_t addr, void* out, std::size_t size) {
  auto* dst = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < size;) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = core_.memory().at(a, 1)) {
      dst[i++] = *p;
      continue;
    }
    // A register: one access of the width the debugger asked for where it is aligned.
    const unsigned width = (size - i >= 4 && a % 4 == 0) ? 4 : (size - i >= 2 && a % 2 == 0) ? 2 : 1;
    const auto v = core_.bus().peek(a, width);
    if (!v) return i;
    for (unsigned b = 0; b < width; ++b) dst[i + b] = static_cast<std::uint8_t>(*v >> (8 * b));
    i += width;
  }
  return size;
}

bool DebugControl::write_mem(std::uint32_t addr, const void* data, std::size_t size) {
  if (std::uint64_t{addr} + size > 0x1'0000'0000ull) return false;
  CoreMemory& mem = core_.memory();
  // All of it or nothing: a write that runs off the end of what is there writes no byte.
  for (std::size_t i = 0; i < size;) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (mem.at(a, 1)) {
      ++i;
      continue;
    }
    if (!core_.bus().device_at(a)) return false;
    i += (size - i >= 4 && a % 4 == 0) ? 4 : (size - i >= 2 && a % 2 == 0) ? 2 : 1;
  }
  core_.disturb();
  const auto* src = static_cast<const std::uint8_t*>(data);
  bool code = false;
  for (std::size_t i = 0; i < size;) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (std::uint8_t* p = mem.at(a, 1)) {
      code = code || mem.in_flash(p);
      *p = src[i++];
      continue;
    }
    const unsigned width = (size - i >= 4 && a % 4 == 0) ? 4 : (size - i >= 2 && a % 2 == 0) ? 2 : 1;
    std::uint32_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= std::uint32_t{src[i + b]} << (8 * b);
    host_access_ = true;
    core_.diagnostics().set_debugger_access(true);
    core_.bus().write(a, v, width);
    core_.diagnostics().set_debugger_access(false);
    host_access_ = false;
    i += width;
  }
  if (code) {
    // Only the written range: a whole flush of Unicorn's code cache costs far more.
    const std::uint32_t off = (addr >= memory_map::kFlashBase ? addr - memory_map::kFlashBase : addr) & ~1u;
    core_.flash_written(off,
                        std::min<std::uint32_t>(memory_map::kFlashSize, off + static_cast<std::uint32_t>(size) + 2));
  }
  return true;
}

// A trapped fault's kind is one of the fault_kind names: restored as that name's constant.
void state_io(StateIo& io, RaisedFault& f) {
  static constexpr const char* kKinds[] = {
      fault_kind::kUnmappedRead, fault_kind::kUnmappedWrite, fault_kind::kUnmappedFetch, fault_kind::kFlashWrite,
      fault_kind::kUndefined,    fault_kind::kNoCoprocessor, fault_kind::kBadExcReturn,  fault_kind::kStacking,
      fault_kind::kUnstacking,   fault_kind::kVectorRead,    fault_kind::kBreakpoint,    fault_kind::kSvcEscalated,
      fault_kind::kInvalidState, fault_kind::kLockup};
  std::string kind = f.kind ? f.kind : "";
  auto& [k, pc, address, target, cfsr, hfsr, return_address] = f;
  (void)k;
  io(kind, pc, address, target, cfsr, hfsr, return_address);
  if (!io.loading()) return;
  f.kind = nullptr;
  for (const char* name : kKinds)
    if (kind == name) f.kind = name;
  if (!kind.empty() && !f.kind) io.fail("a trapped fault of a kind the core does not raise");
}

void state_io(StateIo& io, DebugEvent& e) { SIM_STATE_FIELDS(io, e, kind, address, watch, write, fault); }

void DebugControl::snapshot(StateIo& io) {
  auto& [breakpoints, watches, trap_faults, watch_before, event, reported, halt_requested, resumed_from_stop, skip_bp,
         stepping, step_armed, step_blocks, step_pc, step_end, until, carry, carry_base, carry_pc, carry_hz, carried_in,
         carry_insns, carried_in_insns, continuing, fault_pending, fault, count_stop] = s_;
  (void)breakpoints, (void)watches, (void)trap_faults, (void)watch_before, (void)count_stop;
  io(event, reported, halt_requested, resumed_from_stop, skip_bp, stepping, step_armed, step_blocks, step_pc, step_end,
     until, carry, carry_base, carry_pc, carry_hz, carried_in, carry_insns, carried_in_insns, continuing, fault_pending,
     fault);
  io.stamps(carry_base);
  if (!io.loading()) return;
  watch_stop_.reset();
  watch_cut_ = false;
  update_flags();
}

}  // namespace sim
