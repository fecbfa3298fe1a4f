#include "cortexm/cpu.h"

#include "core_memory.h"
#include "cortexm/fpu_control.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cpu_internal.h"
#include "cycle_model.h"
#include "wake_skip.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

// Exception entry, tail-chaining and return, and the priorities that decide them.

void Cpu::update_watch() {
  const unsigned best = nvic_->best_pending();
  hook_.irq_watch = best != 0 && nvic_->group_priority(nvic_->priority(best)) < nvic_->active_priority();
}

void Cpu::wake() {
  s_.core = CoreState::Executing;
  if (s_.wfe) s_.event_register = false;  // the event that ended the WFE is taken
  s_.wfe = false;
}

void Cpu::take_pending() {
  // An event ends a WFE.
  if (s_.core == CoreState::Sleeping && s_.wfe && s_.event_register) wake();
  for (unsigned guard = 0; guard < kExceptions && !stopped(); ++guard) {
    const unsigned best = nvic_->best_pending();
    if (best == 0) break;
    const int group = nvic_->group_priority(nvic_->priority(best));
    // WFI wakes for an interrupt that would pre-empt if PRIMASK were clear; WFE for one that is
    // taken, or for any with SEVONPEND.
    if (s_.core == CoreState::Sleeping) {
      const bool wakes = s_.wfe ? (group < execution_priority() || scb_->sev_on_pend())
                                : group < std::min(nvic_->active_priority(), mask_priority(true));
      if (wakes) wake();
    }
    if (group >= execution_priority()) break;
    if (s_.entry_unstarted) {
      late_arrival(best);
      continue;
    }
    if (!enter_exception(best, pc())) break;
    // What became due while the frame was stacked may be more urgent: it arrives late.
    if (cycle_timed()) sched_.run_due();
  }
}

// An exception more urgent than the one being entered, before that one's handler has run an
// instruction: the frame is the same, the handler is the late one's, and the first waits
// (pending) to tail-chain after it.
void Cpu::late_arrival(unsigned e) {
  const unsigned first = ipsr();
  std::uint32_t xpsr = 0;
  RegReads rd;
  rd.add(UC_ARM_REG_XPSR, xpsr).commit(uc_);
  nvic_->deactivate(first);
  nvic_->set_pending(first, true);
  RegWrites wr;
  wr.add(UC_ARM_REG_XPSR_NZCVQG, (xpsr & ~kXpsrIpsrMask) | e);
  wr.commit(uc_);
  nvic_->activate(e);
  enter_handler(e, xpsr);
  ++s_.stats.exceptions;
  ++s_.stats.late_arrivals;
  exception_entered(e);
}

int Cpu::mask_priority(bool ignore_primask) const {
  std::uint32_t faultmask = 0, primask = 0, basepri_reg = 0;
  RegReads rd;
  rd.add(UC_ARM_REG_FAULTMASK, faultmask).add(UC_ARM_REG_PRIMASK, primask).add(UC_ARM_REG_BASEPRI, basepri_reg);
  rd.commit(uc_);
  int p = kNoActivePriority;
  if (faultmask & 1u)
    p = -1;
  else if (!ignore_primask && (primask & 1u))
    p = 0;
  const int basepri = static_cast<int>(basepri_reg & Nvic::kPriorityMask);
  if (basepri != 0) p = std::min(p, nvic_->group_priority(basepri));
  return p;
}

int Cpu::execution_priority() const { return std::min(nvic_->active_priority(), mask_priority(false)); }

bool Cpu::can_preempt(unsigned e) const { return nvic_->group_priority(nvic_->priority(e)) < execution_priority(); }

void Cpu::refresh_mode() {
  // Unicorn caches handler/thread mode; writing the flags back makes it look at IPSR again.
  const std::uint32_t nzcv = reg(UC_ARM_REG_APSR_NZCV);
  set_reg(UC_ARM_REG_APSR_NZCV, nzcv);
}

std::optional<std::uint32_t> Cpu::handler_vector(unsigned e) {
  const std::uint32_t slot = scb_->vtor() + 4 * e;
  std::uint32_t vector = 0;
  if (!read_mem(slot, &vector, 4)) {
    scb_->record_fault(0, Hfsr::VECTTBL.mask());
    s_.faults.push_back(FaultReport{sched_.now(), pc(), slot, fault_kind::kVectorRead});
    lockup(strprintf("%s: vector of exception %u at 0x%08x is outside memory", fault_kind::kVectorRead, e, slot));
    return std::nullopt;
  }
  if (!(vector & 1u))
    diag_.fault("CPU", strprintf("vector of exception %u (%s) is 0x%08x, bit 0 clear: not Thumb code", e,
                                 exception_name(e), vector));
  return vector | 1u;
}

// Unicorn caches handler/thread mode; writing the flags back makes it look at IPSR again.
// Then the handler's address, when its vector could be read.
void Cpu::enter_handler(unsigned e, std::uint32_t nzcv) {
  const auto vector = handler_vector(e);
  RegWrites w;
  w.add(UC_ARM_REG_APSR_NZCV, nzcv & kXpsrNzcvMask);
  if (vector) w.add(UC_ARM_REG_PC, *vector);
  w.commit(uc_);
  if (vector) slice_.pc_override.reset();
}

void Cpu::set_it_state(std::uint8_t it) {
  set_reg(UC_ARM_REG_XPSR_NZCVQG, (reg(UC_ARM_REG_XPSR) & ~kXpsrItMask) | it_xpsr(it));
}

bool Cpu::enter_exception(unsigned e, std::uint32_t return_address) {
  std::uint32_t xpsr, control, msp, psp, r[4], r12, lr;
  RegReads rd;
  rd.add(UC_ARM_REG_XPSR, xpsr).add(UC_ARM_REG_CONTROL, control).add(UC_ARM_REG_MSP, msp).add(UC_ARM_REG_PSP, psp);
  for (int i = 0; i < 4; ++i) rd.add(UC_ARM_REG_R0 + i, r[i]);
  rd.add(UC_ARM_REG_R12, r12).add(UC_ARM_REG_LR, lr);
  rd.commit(uc_);
  const bool from_handler = (xpsr & kXpsrIpsrMask) != 0;
  const bool on_psp = !from_handler && (control & kControlSpsel);
  const bool fp = (control & kControlFpca) && fpu_->automatic_save();
  const std::uint32_t sp = on_psp ? psp : msp;
  const std::uint32_t frame_bytes = fp ? kExtendedFrameBytes : kBasicFrameBytes;
  const bool align8 = scb_->stack_align_8();
  const bool realigned = align8 && (sp & 4u);
  const std::uint32_t frame = (sp - frame_bytes) & (align8 ? ~7u : ~3u);

  std::uint32_t w[26] = {};
  for (int i = 0; i < 4; ++i) w[i] = r[i];
  w[4] = r12;
  w[5] = lr;
  w[6] = return_address & ~1u;
  // ITSTATE of the interrupted instruction is stacked with the rest of xPSR.
  w[7] = (xpsr & ~kXpsrStackAligned) | (realigned ? kXpsrStackAligned : 0);
  if (fp) {
    RegReads frd;
    for (int i = 0; i < 16; ++i) frd.add(UC_ARM_REG_S0 + i, w[8 + i]);
    frd.add(UC_ARM_REG_FPSCR, w[24]);
    frd.commit(uc_);
  }
  if (!write_mem(frame, w, frame_bytes)) {
    scb_->record_fault(Cfsr::STKERR.mask(), Hfsr::FORCED.mask());
    s_.faults.push_back(FaultReport{sched_.now(), pc(), frame, fault_kind::kStacking});
    lockup(strprintf("%s: entering %s (%u), the frame at 0x%08x (SP 0x%08x) is outside RAM", fault_kind::kStacking,
                     exception_name(e), e, frame, sp));
    return false;
  }
  (on_psp ? psp : msp) = frame;

  // CONTROL first (in thread mode this switches the stack bank), then the stack pointers,
  // then IPSR, which enters handler mode.
  std::uint32_t exc_return = fp ? 0xFFFF'FFE1 : 0xFFFF'FFF1;
  if (!from_handler) exc_return |= kExcReturnThread | (on_psp ? kExcReturnPsp : 0);
  // Registers that keep their value are not written (each write of a special one costs).
  RegWrites wr;
  const std::uint32_t handler_control = control & ~(kControlFpca | kControlSpsel);
  if (handler_control != control) wr.add(UC_ARM_REG_CONTROL, handler_control);
  wr.add(UC_ARM_REG_MSP, msp);
  if (on_psp) wr.add(UC_ARM_REG_PSP, psp);
  // The handler starts outside any IT block: this write clears ITSTATE too.
  wr.add(UC_ARM_REG_XPSR_NZCVQG, (xpsr & kXpsrApsrMask) | kXpsrThumb | e);
  wr.add(UC_ARM_REG_LR, exc_return);
  wr.commit(uc_);
  if (fp) fpu_->set_fpcar(frame + kBasicFrameBytes);
  const bool lazy = fp && fpu_->lazy_save();
  if (lazy) set_lazy_fp(true);
  nvic_->activate(e);
  if (cycle_timed()) {
    cycle_->break_flow();
    charge(timing::kEntryCycles + (fp && !lazy ? timing::kFpStateCycles : 0));
    s_.entry_unstarted = true;
  }
  if (hook_.wake_watching) wake_->note_entry(e, return_address & ~1u, sp, frame, w[7], exc_return, fp);
  enter_handler(e, xpsr);
  ++s_.stats.exceptions;
  s_.fp_stop = 0;
  if (s_.core == CoreState::Sleeping) wake();
  s_.event_register = true;  // exception entry and return are events (a WFE after a handler goes on)
  exception_entered(e);
  return !stopped();
}

void Cpu::set_lazy_fp(bool pending) {
  fpu_->set_lazy_pending(pending);
  hook_.lazy_fp = pending;
}

bool Cpu::tail_chain(std::uint32_t exc_return) {
  const unsigned next = nvic_->best_pending();
  if (next == 0 || !can_preempt(next)) return false;
  // The frame stays where it is; the next handler returns through the same EXC_RETURN.
  std::uint32_t control, xpsr;
  RegReads rd;
  rd.add(UC_ARM_REG_CONTROL, control).add(UC_ARM_REG_XPSR, xpsr).commit(uc_);
  RegWrites wr;
  wr.add(UC_ARM_REG_CONTROL, control & ~kControlFpca);
  wr.add(UC_ARM_REG_XPSR_NZCVQG, (xpsr & kXpsrApsrMask) | kXpsrThumb | next);
  wr.add(UC_ARM_REG_LR, exc_return);
  wr.commit(uc_);
  nvic_->activate(next);
  if (cycle_timed()) {
    cycle_->break_flow();
    charge(timing::kTailChainCycles - std::min<unsigned>(slice_.last_refill, timing::kTailChainCycles));
    s_.entry_unstarted = true;
  }
  enter_handler(next, xpsr);
  ++s_.stats.exceptions;
  ++s_.stats.tail_chains;
  exception_entered(next);
  return true;
}

void Cpu::exception_return(std::uint32_t exc_return) {
  std::uint32_t xpsr_now = 0, faultmask = 0;
  RegReads now;
  now.add(UC_ARM_REG_XPSR, xpsr_now).add(UC_ARM_REG_FAULTMASK, faultmask).commit(uc_);
  const unsigned current = xpsr_now & kXpsrIpsrMask;
  const unsigned low = exc_return & 0xFu;
  const bool to_thread = exc_return & kExcReturnThread;
  bool valid = (exc_return & 0xFFFF'FFE0u) == 0xFFFF'FFE0u && (low == 0x1 || low == 0x9 || low == 0xD) &&
               current != 0 && nvic_->active(current);
  const unsigned active = nvic_->active_count();
  if (valid && to_thread && active > 1 && !scb_->nonbase_thread_enable()) valid = false;
  if (valid && !to_thread && active <= 1) valid = false;
  if (!valid) {
    const std::uint8_t* code = mem_->at(slice_.block_addr, slice_.block_size);
    const std::uint32_t at =
        code ? thumb::last_instruction(code, slice_.block_addr, slice_.block_size) : slice_.block_addr;
    raise_fault({fault_kind::kBadExcReturn, at, exc_return, exc::kUsageFault, Cfsr::INVPC.mask(), 0, exc_return & ~1u});
    return;
  }
  nvic_->deactivate(current);
  s_.event_register = true;
  if (current != exc::kNmi && faultmask != 0) set_reg(UC_ARM_REG_FAULTMASK, 0);
  if (hook_.wake_watching) wake_->note_return();
  exception_returned(current);
  if (tail_chain(exc_return)) return;

  const bool use_psp = to_thread && (exc_return & kExcReturnPsp);
  const bool fp = !(exc_return & kExcReturnBasicFrame);
  std::uint32_t sp = 0, control = 0;
  RegReads rd;
  rd.add(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp).add(UC_ARM_REG_CONTROL, control).commit(uc_);
  const std::uint32_t frame_bytes = fp ? kExtendedFrameBytes : kBasicFrameBytes;
  std::uint32_t w[26] = {};
  if (!read_mem(sp, w, frame_bytes)) {
    scb_->record_fault(Cfsr::UNSTKERR.mask(), Hfsr::FORCED.mask());
    s_.faults.push_back(FaultReport{sched_.now(), pc(), sp, fault_kind::kUnstacking});
    lockup(strprintf("%s: returning from exception %u, the frame at 0x%08x is outside RAM", fault_kind::kUnstacking,
                     current, sp));
    return;
  }
  const std::uint32_t xpsr = w[7];
  sp = (sp + frame_bytes) | ((scb_->stack_align_8() && (xpsr & kXpsrStackAligned)) ? 4u : 0u);
  const unsigned stacked_ipsr = xpsr & kXpsrIpsrMask;
  if ((stacked_ipsr == 0) != to_thread)
    diag_.guest_error("CPU", strprintf("exception return with EXC_RETURN 0x%08x but stacked IPSR %u: the frame was "
                                       "overwritten?",
                                       exc_return, stacked_ipsr));
  RegWrites wr;
  for (int i = 0; i < 4; ++i) wr.add(UC_ARM_REG_R0 + i, w[i]);
  wr.add(UC_ARM_REG_R12, w[4]).add(UC_ARM_REG_LR, w[5]);
  if (fp) {
    for (int i = 0; i < 16; ++i) wr.add(UC_ARM_REG_S0 + i, w[8 + i]);
    wr.add(UC_ARM_REG_FPSCR, w[24]);
  }
  // xPSR (restores IPSR and so the mode, and ITSTATE when the frame returns into an IT
  // block), then CONTROL, then the stack pointers; the flags once more for the mode.
  std::uint32_t restored = xpsr & ~kXpsrStackAligned;
  if (!thumb::in_it_block(xpsr_it(xpsr))) restored &= ~kXpsrItMask;
  wr.add(UC_ARM_REG_XPSR_NZCVQG, restored);
  const std::uint32_t thread_control =
      (control & ~(kControlFpca | kControlSpsel)) | (fp ? kControlFpca : 0) | (use_psp ? kControlSpsel : 0);
  if (thread_control != control) wr.add(UC_ARM_REG_CONTROL, thread_control);
  wr.add(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  wr.add(UC_ARM_REG_APSR_NZCV, restored & kXpsrNzcvMask);
  wr.add(UC_ARM_REG_PC, w[6] | 1u);
  wr.commit(uc_);
  slice_.it_open = true;
  // A frame whose FP part was never saved has none to restore either.
  const bool fp_saved = fp && !fpu_->lazy_pending();
  if (fp) set_lazy_fp(false);
  if (cycle_timed()) {
    cycle_->break_flow();
    charge(timing::kReturnCycles - slice_.last_refill + (fp_saved ? timing::kFpStateCycles : 0));
  }
  if (to_thread && scb_->sleep_on_exit()) {
    note_stop(SliceStop::SleepOnExit);
    request_stop();
  }
}

}  // namespace sim
