#include "cortexm/cpu.h"

#include "access_site.h"
#include "core_memory.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/semihosting.h"
#include "cpu_internal.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

// Faults: what stopped the emulator, on which instruction, and which exception it raises.

void Cpu::emulator_fault(int err, std::uint32_t at, std::uint32_t fault_pc) {
  const std::uint32_t addr = slice_.mem_fault.valid ? slice_.mem_fault.address : at;
  if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT ||
      err == UC_ERR_READ_PROT) {
    at = fault_pc;
    // After a data fault Unicorn's ITSTATE is not the faulting instruction's (it reads 0);
    // without it a handler that returns runs the rest of the IT block unconditionally.
    const std::uint8_t* code = mem_->at(slice_.block_addr, slice_.block_size);
    if (code) {
      if (const auto it = thumb::it_state_at(code, slice_.block_addr, slice_.block_size, at, slice_.block_it))
        set_it_state(*it);
    }
    // The reports name the faulting instruction (Unicorn's PC is its block's start).
    set_reg(UC_ARM_REG_PC, at | 1u);
  }
  constexpr std::uint32_t kPreciseData = Cfsr::PRECISERR.mask() | Cfsr::BFARVALID.mask();
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_READ_PROT:
      raise_fault({fault_kind::kUnmappedRead, at, addr, exc::kBusFault, kPreciseData, 0, at});
      break;
    case UC_ERR_WRITE_UNMAPPED:
      raise_fault({fault_kind::kUnmappedWrite, at, addr, exc::kBusFault, kPreciseData, 0, at});
      break;
    case UC_ERR_WRITE_PROT:
      raise_fault({fault_kind::kFlashWrite, at, addr, exc::kBusFault, kPreciseData, 0, at});
      break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      raise_fault({fault_kind::kUnmappedFetch, at, addr, exc::kBusFault, Cfsr::IBUSERR.mask(), 0, at});
      break;
    case UC_ERR_INSN_INVALID:
      raise_fault({fault_kind::kUndefined, at, at, exc::kUsageFault, Cfsr::UNDEFINSTR.mask(), 0, at});
      break;
    default:
      lockup(strprintf("emulator stopped with \"%s\" at pc 0x%08x", uc_strerror(static_cast<uc_err>(err)), at));
      break;
  }
  slice_.mem_fault = {};
}

std::pair<std::uint32_t, std::uint16_t> Cpu::data_fault_site(std::uint32_t address, bool store) {
  // The access did not happen: no value to match, the site as for any access of the block.
  const AccessSite* site = place_access(address, 1, store, std::nullopt);
  if (!site) return {slice_.block_addr, 0};
  return {site->pc, site->index};
}

std::uint16_t Cpu::index_in_block(std::uint32_t at) const {
  const std::uint8_t* code = mem_->at(slice_.block_addr, slice_.block_size);
  std::uint16_t n = 0;
  for (std::uint32_t off = 0; code && off + 2 <= slice_.block_size; ++n) {
    if (slice_.block_addr + off == at) return n;
    off += thumb::is_32bit(halfword(code + off)) && off + 4 <= slice_.block_size ? 4 : 2;
  }
  return n;
}

bool Cpu::on_invalid() {
  // WFE and YIELD come here with the PC past them, which can never be the start of the
  // current block (they end a block); an undefined instruction has the PC on itself.
  const std::uint32_t at = pc();
  if (at != slice_.block_addr) {
    const std::uint8_t* p2 = mem_->at(at - 2, 2);
    const std::uint8_t* p4 = mem_->at(at - 4, 4);
    const bool wfe =
        (p2 && halfword(p2) == kWfe16) || (p4 && halfword(p4) == kHint32First && halfword(p4 + 2) == kWfe32Second);
    const bool yield =
        (p2 && halfword(p2) == kYield16) || (p4 && halfword(p4) == kHint32First && halfword(p4 + 2) == kYield32Second);
    if (wfe && !s_.event_register) {
      // Nothing has happened since the last WFE: the core sleeps until an event, from the next
      // block on (which the block hook does not let run).
      note_stop(SliceStop::Wfe);
      request_stop();
      return true;
    }
    if (wfe || yield) {
      if (wfe) s_.event_register = false;
      note_stop(SliceStop::Ours);  // a hint: carry on after it
      return true;
    }
  }
  return false;
}

void Cpu::on_intr(std::uint32_t intno) {
  const std::uint32_t at = pc();
  // A fault of the instruction at `at` (the block's last) is timed at it, and it does not
  // complete: the instructions before it are counted.
  const std::uint64_t ran = slice_.cycles, ran_insns = slice_.insns;
  if (intno != kIntrExceptionExit && intno != kIntrSwi) {
    const std::uint16_t k = index_in_block(at & ~1u);
    if (slice_.block_insns + k < slice_.insns) std::tie(slice_.cycles, slice_.insns) = counts_at(k);
  }
  sync_time();
  switch (intno) {
    case kIntrExceptionExit: exception_return(at | 1u); break;
    case kIntrSwi:
      if (can_preempt(exc::kSVCall)) {
        enter_exception(exc::kSVCall, at);
      } else {
        raise_fault({fault_kind::kSvcEscalated, at - 2, at - 2, exc::kHardFault, 0, Hfsr::FORCED.mask(), at});
      }
      break;
    case kIntrBkpt: {
      const std::uint8_t* p = mem_->at(at & ~1u, 2);
      if (semihosting_ && p && halfword(p) == Semihosting::kBkpt) {
        // A call to the host: served, and the program goes on after the BKPT, which ran.
        slice_.cycles = ran;
        slice_.insns = ran_insns;
        if (!semihosting_->serve(*this))
          diag_.guest_error("semihosting", strprintf("operation 0x%02x is not served; r0 = -1", reg(UC_ARM_REG_R0)));
        set_reg(UC_ARM_REG_PC, (at + 2) | 1u);
        break;
      }
      if (dbg_.bkpt(at & ~1u)) break;  // a debugger: a halting debug event
      raise_fault({fault_kind::kBreakpoint, at, at, exc::kHardFault, 0, Hfsr::DEBUGEVT.mask(), at});
      break;
    }
    case kIntrNoCp:
      raise_fault({fault_kind::kNoCoprocessor, at, at, exc::kUsageFault, Cfsr::NOCP.mask(), 0, at});
      break;
    case kIntrInvState:
      raise_fault({fault_kind::kInvalidState, at, at, exc::kUsageFault, Cfsr::INVSTATE.mask(), 0, at});
      break;
    case kIntrPrefetchAbort:
      raise_fault({fault_kind::kUnmappedFetch, at, at, exc::kBusFault, Cfsr::IBUSERR.mask(), 0, at});
      break;
    case kIntrDataAbort:
      raise_fault({fault_kind::kUnmappedRead, at, at, exc::kBusFault, Cfsr::PRECISERR.mask(), 0, at});
      break;
    default: lockup(strprintf("unexpected CPU exception %u from the emulator at pc 0x%08x", intno, at)); break;
  }
}

void Cpu::raise_fault(const RaisedFault& f) {
  sync_time();
  if (dbg_.traps_faults() && dbg_.trap_fault(f)) {
    diag_.fault("CPU", strprintf("%s at pc 0x%08x, address 0x%08x: stopped in the debugger", f.kind, f.pc, f.address));
    return;
  }
  s_.faults.push_back(FaultReport{sched_.now(), f.pc, f.address, f.kind});
  const unsigned current = ipsr();
  if (current == exc::kHardFault || current == exc::kNmi) {
    lockup(strprintf("%s at pc 0x%08x (address 0x%08x) inside the %s handler", f.kind, f.pc, f.address,
                     exception_name(current)));
    return;
  }
  unsigned taken = f.target;
  std::uint32_t hfsr_bits = f.hfsr;
  if (f.target != exc::kHardFault && !(nvic_->exception_enabled(f.target) && can_preempt(f.target))) {
    taken = exc::kHardFault;
    hfsr_bits |= Hfsr::FORCED.mask();
  }
  scb_->record_fault(f.cfsr, hfsr_bits);
  if (Cfsr::BFARVALID.in(f.cfsr)) scb_->set_bfar(f.address);
  if (Cfsr::MMARVALID.in(f.cfsr)) scb_->set_mmfar(f.address);
  diag_.fault(
      "CPU", strprintf("%s at pc 0x%08x, address 0x%08x: entering %s", f.kind, f.pc, f.address, exception_name(taken)));
  enter_exception(taken, f.return_address);
}

void Cpu::lockup(const std::string& why) {
  s_.faults.push_back(FaultReport{sched_.now(), pc(), 0, fault_kind::kLockup});
  diag_.fault("CPU", "lockup: " + why + "; the core is halted");
  s_.core = CoreState::LockedUp;
  stop_engine();
}

}  // namespace sim
