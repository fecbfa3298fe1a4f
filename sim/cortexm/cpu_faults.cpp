#include "cortexm/cpu.h"

#include "cpu_debug_state.h"
#include "cpu_internal.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

using namespace cpu_detail;
using thumb::halfword;

// Faults: what stopped the emulator, on which instruction, and which exception it raises.

void Cpu::emulator_fault(int err, std::uint32_t at) {
  const std::uint32_t addr = mem_fault_.valid ? mem_fault_.address : at;
  if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT ||
      err == UC_ERR_READ_PROT) {
    at = data_fault_pc(addr);
    // After a data fault Unicorn's ITSTATE is not the faulting instruction's (it reads 0);
    // without it a handler that returns runs the rest of the IT block unconditionally.
    const std::uint8_t* code = host_ptr(block_addr_, block_size_);
    if (code) {
      if (const auto it = thumb::it_state_at(code, block_addr_, block_size_, at, block_it_)) set_it_state(*it);
    }
  }
  using namespace cfsr;
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_READ_PROT:
      raise_fault(fault_kind::kUnmappedRead, at, addr, exc::kBusFault, kPreciseErr | kBfarValid, 0, at);
      break;
    case UC_ERR_WRITE_UNMAPPED:
      raise_fault(fault_kind::kUnmappedWrite, at, addr, exc::kBusFault, kPreciseErr | kBfarValid, 0, at);
      break;
    case UC_ERR_WRITE_PROT:
      raise_fault(fault_kind::kFlashWrite, at, addr, exc::kBusFault, kPreciseErr | kBfarValid, 0, at);
      break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      raise_fault(fault_kind::kUnmappedFetch, at, addr, exc::kBusFault, kIbusErr, 0, at);
      break;
    case UC_ERR_INSN_INVALID:
      raise_fault(fault_kind::kUndefined, at, at, exc::kUsageFault, kUndefInstr, 0, at);
      break;
    default:
      lockup(strprintf("emulator stopped with \"%s\" at pc 0x%08x", uc_strerror(static_cast<uc_err>(err)), at));
      break;
  }
  mem_fault_ = {};
}

std::uint32_t Cpu::data_fault_pc(std::uint32_t address) const {
  const std::uint8_t* code = host_ptr(block_addr_, block_size_);
  if (!code) return pc();
  const auto found = thumb::find_access(code, block_addr_, block_size_, address, [this](unsigned n) {
    return n == 13 ? reg(UC_ARM_REG_SP) : n == 14 ? reg(UC_ARM_REG_LR) : reg(UC_ARM_REG_R0 + static_cast<int>(n));
  });
  return found.value_or(pc());
}

bool Cpu::on_invalid() {
  // WFE and YIELD come here with the PC past them, which can never be the start of the
  // current block (they end a block); an undefined instruction has the PC on itself.
  const std::uint32_t at = pc();
  if (at != block_addr_) {
    const std::uint8_t* p2 = host_ptr(at - 2, 2);
    const std::uint8_t* p4 = host_ptr(at - 4, 4);
    const bool hint16 = p2 && (halfword(p2) == kWfe16 || halfword(p2) == kYield16);
    const bool hint32 = p4 && halfword(p4) == kHint32First &&
                        (halfword(p4 + 2) == kWfe32Second || halfword(p4 + 2) == kYield32Second);
    if (hint16 || hint32) {
      note_stop(SliceStop::Ours);  // a hint: carry on after it
      return true;
    }
  }
  return false;
}

void Cpu::on_intr(std::uint32_t intno) {
  sync_time();
  const std::uint32_t at = pc();
  switch (intno) {
    case kIntrExceptionExit: exception_return(at | 1u); break;
    case kIntrSwi:
      if (can_preempt(exc::kSVCall)) {
        enter_exception(exc::kSVCall, at);
      } else {
        raise_fault(fault_kind::kSvcEscalated, at - 2, at - 2, exc::kHardFault, 0, hfsr::kForced, at);
      }
      break;
    case kIntrBkpt: raise_fault(fault_kind::kBreakpoint, at, at, exc::kHardFault, 0, hfsr::kDebugEvt, at); break;
    case kIntrNoCp: raise_fault(fault_kind::kNoCoprocessor, at, at, exc::kUsageFault, cfsr::kNoCp, 0, at); break;
    case kIntrInvState: raise_fault(fault_kind::kInvalidState, at, at, exc::kUsageFault, cfsr::kInvState, 0, at); break;
    case kIntrPrefetchAbort:
      raise_fault(fault_kind::kUnmappedFetch, at, at, exc::kBusFault, cfsr::kIbusErr, 0, at);
      break;
    case kIntrDataAbort:
      raise_fault(fault_kind::kUnmappedRead, at, at, exc::kBusFault, cfsr::kPreciseErr, 0, at);
      break;
    default: lockup(strprintf("unexpected CPU exception %u from the emulator at pc 0x%08x", intno, at)); break;
  }
}

void Cpu::raise_fault(const char* kind, std::uint32_t at, std::uint32_t address, unsigned target,
                      std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t return_address) {
  sync_time();
  if (dbg_->trap_faults && debug_trap_fault(kind, at, address, target, cfsr_bits, hfsr_bits, return_address)) return;
  faults_.push_back(FaultReport{sched_.now(), at, address, kind});
  const unsigned current = ipsr();
  if (current == exc::kHardFault || current == exc::kNmi) {
    lockup(strprintf("%s at pc 0x%08x (address 0x%08x) inside the %s handler", kind, at, address,
                     exception_name(current)));
    return;
  }
  unsigned taken = target;
  if (target != exc::kHardFault && !(nvic_.exception_enabled(target) && can_preempt(target))) {
    taken = exc::kHardFault;
    hfsr_bits |= hfsr::kForced;
  }
  scb_.record_fault(cfsr_bits, hfsr_bits);
  if (cfsr_bits & cfsr::kBfarValid) scb_.set_bfar(address);
  if (cfsr_bits & cfsr::kMmarValid) scb_.set_mmfar(address);
  diag_.fault("CPU", strprintf("%s at pc 0x%08x, address 0x%08x: entering %s", kind, at, address,
                               exception_name(taken)));
  enter_exception(taken, return_address);
}

void Cpu::lockup(const std::string& why) {
  faults_.push_back(FaultReport{sched_.now(), pc(), 0, fault_kind::kLockup});
  diag_.fault("CPU", "lockup: " + why + "; the core is halted");
  state_ = CoreState::LockedUp;
  if (in_slice_) {
    note_stop(SliceStop::Ours);
    uc_emu_stop(uc_);
  }
}

}  // namespace sim
