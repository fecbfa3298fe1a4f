// The core's part of a board's snapshot: the engine's registers (the core, the special and the
// FP registers, read and written one by one: a file does not depend on the engine's own layout
// of them), RAM, the pages of flash that differ from the image as loaded, the core's run state
// and the system control space. What is derived is rebuilt as docs/state.md lists.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "access_site.h"
#include "core_memory.h"
#include "cortexm/cpu.h"
#include "cortexm/dwt.h"
#include "cortexm/fpu_control.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/systick.h"
#include "cpu_access.h"
#include "cpu_internal.h"
#include "cycle_model.h"
#include "wake_skip.h"

namespace sim {

using namespace cpu_detail;

void state_io(StateIo& io, FaultReport& f) {
  SIM_STATE_FIELDS(io, f, time, pc, address, kind);
  io.times(f.time);
}

void state_io(StateIo& io, Cpu::Stats& s) {
  SIM_STATE_FIELDS(io, s, instructions, cycles, simulated, wall_seconds, exceptions, tail_chains, late_arrivals, slices,
                   fast_forwarded, wakes_skipped, uncertain_sites, unplaced_accesses);
}

void state_io(StateIo& io, CycleState::Carry& c) { SIM_STATE_FIELDS(io, c, valid, end, kind, load_dest, taken_extra); }
void state_io(StateIo& io, CycleState::Line& l) { SIM_STATE_FIELDS(io, l, tag, valid, stamp); }
template <std::size_t N>
void state_io(StateIo& io, CycleState::Cache<N>& c) {
  SIM_STATE_FIELDS(io, c, lines, clock);
}
void state_io(StateIo& io, CycleState::Fetch& f) { SIM_STATE_FIELDS(io, f, icache, dcache, current); }
void state_io(StateIo& io, CycleState::Resume& r) { SIM_STATE_FIELDS(io, r, pc, end, junction); }
void state_io(StateIo& io, CycleState& c) { SIM_STATE_FIELDS(io, c, carry, fetch, resume); }

namespace {

// Written in this order: the mode (IPSR through xPSR) before CONTROL, CONTROL before the two
// stack pointers, which the engine banks by both.
constexpr int kSavedRegs[] = {
    UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_R0,    UC_ARM_REG_R1,
    UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,    UC_ARM_REG_R7,
    UC_ARM_REG_R8,   UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,       UC_ARM_REG_R12,   UC_ARM_REG_LR,
    UC_ARM_REG_PC,   UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR,
};
constexpr std::size_t kFpRegs = 32;
constexpr std::uint32_t kFlashPage = 2048;

}  // namespace

void Cpu::save_registers(StateIo& io) {
  constexpr std::size_t n = std::size(kSavedRegs);
  std::uint32_t v[n + kFpRegs] = {};
  if (io.saving()) {
    RegReads rd;  // two batches: one holds at most 40
    for (std::size_t i = 0; i < n; ++i) rd.add(kSavedRegs[i], v[i]);
    rd.commit(uc_);
    for (std::size_t i = 0; i < kFpRegs; ++i) rd.add(UC_ARM_REG_S0 + static_cast<int>(i), v[n + i]);
    rd.commit(uc_);
  }
  io(v);
  if (!io.loading() || !io.ok()) return;
  set_reg(UC_ARM_REG_XPSR_NZCVQG, v[0]);
  refresh_mode();
  RegWrites wr;
  for (std::size_t i = 1; i < n; ++i) wr.add(kSavedRegs[i], v[i]);
  wr.commit(uc_);
  for (std::size_t i = 0; i < kFpRegs; ++i) wr.add(UC_ARM_REG_S0 + static_cast<int>(i), v[n + i]);
  wr.commit(uc_);
  set_reg(UC_ARM_REG_XPSR_NZCVQG, v[0]);  // ITSTATE, after the PC write
  refresh_mode();
}

void Cpu::keep_loaded_flash() {
  loaded_flash_ = std::make_unique<std::uint8_t[]>(kFlashSize);
  std::memcpy(loaded_flash_.get(), mem_->flash(), kFlashSize);
}

void Cpu::save_memory(StateIo& io) {
  io.raw(mem_->sram1(), kSram1Size);
  io.raw(mem_->sram2(), kSram2Size);
  // Flash: the pages that differ from the image as loaded (none unless a debugger wrote it).
  std::uint8_t* flash = mem_->flash();
  std::vector<std::uint32_t> pages;
  if (io.saving() && loaded_flash_)
    for (std::uint32_t p = 0; p < kFlashSize; p += kFlashPage)
      if (std::memcmp(flash + p, loaded_flash_.get() + p, kFlashPage) != 0) pages.push_back(p);
  const std::size_t count = io.count(pages.size(), kFlashPage);
  if (io.loading()) pages.resize(count);
  std::vector<bool> saved(kFlashSize / kFlashPage, false);
  for (auto& p : pages) {
    io(p);
    if (io.loading() && (p % kFlashPage != 0 || p >= kFlashSize)) {
      io.fail("a page of flash outside flash");
      return;
    }
    std::vector<std::uint8_t> bytes(flash + p, flash + p + kFlashPage);
    io.raw(bytes.data(), kFlashPage);
    if (!io.loading() || !io.ok()) continue;
    saved[p / kFlashPage] = true;
    if (std::memcmp(flash + p, bytes.data(), kFlashPage) == 0) continue;
    std::memcpy(flash + p, bytes.data(), kFlashPage);
    access_->flash_written(p, p + kFlashPage);
  }
  if (!io.loading() || !io.ok() || !loaded_flash_) return;
  for (std::uint32_t p = 0; p < kFlashSize; p += kFlashPage) {
    if (saved[p / kFlashPage] || std::memcmp(flash + p, loaded_flash_.get() + p, kFlashPage) == 0) continue;
    std::memcpy(flash + p, loaded_flash_.get() + p, kFlashPage);
    access_->flash_written(p, p + kFlashPage);
  }
}

void Cpu::snapshot(StateIo& io) {
  const std::uint32_t cut_before = dbg_.cut_at();
  save_registers(io);
  save_memory(io);
  SIM_STATE_FIELDS(io, s_, core, instructions, cycles, timing, stats, faults, reset_requested, reset_external,
                   event_register, wfe, end_run, sleep_reported, last_hz, fp_stop, entry_unstarted);
  nvic_->snapshot(io);
  nvic_->stir().snapshot(io);
  scb_->snapshot(io);
  systick_->snapshot(io);
  fpu_->snapshot(io);
  dwt_->snapshot(io);
  router_.snapshot(io);
  dbg_.snapshot(io);
  if (!io.loading() || !io.ok()) return;
  // Derived: nothing recorded of the run before holds for the restored one.
  ++epoch_;
  wake_->reset();
  slice_ = Slice{};
  flash_blocks_.clear();
  cycle_->forget_blocks();
  cycle_->flash().rebuild();
  track_->sites.forget(0, 0xFFFF'FFFFu);
  track_->last = {};
  // A block translated cut short (a breakpoint, a step) before or in the restored state.
  constexpr std::uint32_t kPage = 0x1000;
  for (const std::uint32_t at : {cut_before, dbg_.cut_at()})
    if (at) drop_code(at > kPage ? at - kPage : 0, at + 4);
  if (s_.fp_stop) drop_code(s_.fp_stop > kPage ? s_.fp_stop - kPage : 0, s_.fp_stop + 4);
  hook_.lazy_fp = fpu_->lazy_pending();
  update_watch();
}

}  // namespace sim
