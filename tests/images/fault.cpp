// One fault per run, chosen by the host: the image's fault handler records what the core
// reported (status registers, stacked PC and r0, which handler ran).
#include <cstdint>

#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_scenario = 0;

enum Scenario : std::uint32_t {
  kReadUnmapped = 0,
  kWriteUnmapped = 1,
  kUndefined = 2,
  kFpDisabled = 3,
  kFetchUnmapped = 4,
  kFlashWrite = 5,
  kBadExcReturn = 6,
  kLockup = 7,
  kUsageFaultEnabled = 8,  // undefined instruction with UsageFault enabled: no escalation
  // The traps (CCR.DIV_0_TRP, UNALIGN_TRP) and the accesses that must always be aligned.
  kDivideByZero = 9,        // DIV_0_TRP, UsageFault disabled: escalated to HardFault
  kDivideByZeroUsage = 10,  // DIV_0_TRP with UsageFault enabled, the divisor a block input
  kUnalignedWord = 11,      // UNALIGN_TRP: LDR of a word
  kUnalignedHalf = 12,      // UNALIGN_TRP: STRH
  kUnalignedLdrd = 13,      // no trap bit: LDRD
  kUnalignedStm = 14,       // no trap bit: STM
  kUnalignedLdrex = 15,     // no trap bit: LDREX
  kUnalignedStrex = 16,     // no trap bit: STREX
  kNoTraps = 17,            // neither bit: divide by zero gives 0, unaligned LDR and STRH work
};

volatile std::uint32_t fault_count;
volatile std::uint32_t fault_handler;  // exception number that ran
volatile std::uint32_t fault_cfsr;
volatile std::uint32_t fault_hfsr;
volatile std::uint32_t fault_bfar;
volatile std::uint32_t fault_stacked_pc;
volatile std::uint32_t fault_stacked_r0;
volatile std::uint32_t fault_stacked_r2;
volatile std::uint32_t done;

void do_read_unmapped();
void do_write_unmapped();
void do_undefined();
void do_fp_disabled();
void do_fetch_unmapped();
void do_flash_write();
void do_bad_exc_return();
std::uint32_t do_divide_by_zero();
std::uint32_t do_divide_by_input(std::uint32_t divisor);
std::uint32_t do_unaligned_word(std::uint32_t address);
void do_unaligned_half(std::uint32_t address);
void do_unaligned_ldrd(std::uint32_t address);
void do_unaligned_stm(std::uint32_t address);
void do_unaligned_ldrex(std::uint32_t address);
std::uint32_t do_unaligned_strex(std::uint32_t address);

volatile std::uint32_t buffer[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
volatile std::uint32_t quotient = 0xFFFF, loaded;

std::uint32_t odd_address() { return reinterpret_cast<std::uint32_t>(&buffer[0]) + 2; }
void set_ccr(std::uint32_t bits) {
  img::reg32(img::kScbCcr) = img::reg32(img::kScbCcr) | bits;
  img::barrier();
}
constexpr std::uint32_t kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4;

// The FPU stays off: scenario kFpDisabled needs CPACR at its reset value.
void image_early_init() {}

void record_fault(const std::uint32_t* frame) {
  std::uint32_t ipsr;
  asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  fault_count = fault_count + 1;
  fault_handler = ipsr & 0x1FF;
  fault_cfsr = img::reg32(img::kScbCfsr);
  fault_hfsr = img::reg32(img::kScbHfsr);
  fault_bfar = img::reg32(img::kScbBfar);
  fault_stacked_pc = frame[6];
  fault_stacked_r0 = frame[0];
  fault_stacked_r2 = frame[2];
  done = img::kDoneMarker;
  if (cfg_scenario == kLockup) do_read_unmapped();  // a fault inside the fault handler
  for (;;) {}
}

__attribute__((naked)) void HardFault_Handler() {
  asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "b record_fault\n");
}

// Same body: record_fault tells the two apart by IPSR.
void UsageFault_Handler() noexcept __attribute__((alias("HardFault_Handler")));

int main() {
  switch (cfg_scenario) {
    case kReadUnmapped: do_read_unmapped(); break;
    case kWriteUnmapped: do_write_unmapped(); break;
    case kUndefined: do_undefined(); break;
    case kFpDisabled: do_fp_disabled(); break;
    case kFetchUnmapped: do_fetch_unmapped(); break;
    case kFlashWrite: do_flash_write(); break;
    case kBadExcReturn: do_bad_exc_return(); break;
    case kLockup: do_read_unmapped(); break;
    case kUsageFaultEnabled:
      img::reg32(img::kScbShcsr) = img::reg32(img::kScbShcsr) | (1u << 18);  // USGFAULTENA
      img::barrier();
      do_undefined();
      break;
    case kDivideByZero:
      set_ccr(kDiv0Trp);
      quotient = do_divide_by_zero();
      break;
    case kDivideByZeroUsage:
      img::reg32(img::kScbShcsr) = img::reg32(img::kScbShcsr) | (1u << 18);  // USGFAULTENA
      set_ccr(kDiv0Trp);
      quotient = do_divide_by_input(0);
      break;
    case kUnalignedWord:
      set_ccr(kUnalignTrp);
      loaded = do_unaligned_word(odd_address() - 1);
      break;
    case kUnalignedHalf:
      set_ccr(kUnalignTrp);
      do_unaligned_half(odd_address() - 2);
      break;
    case kUnalignedLdrd: do_unaligned_ldrd(odd_address()); break;
    case kUnalignedStm: do_unaligned_stm(odd_address()); break;
    case kUnalignedLdrex: do_unaligned_ldrex(odd_address()); break;
    case kUnalignedStrex: do_unaligned_strex(odd_address()); break;
    case kNoTraps:
      quotient = do_divide_by_zero() + do_divide_by_input(0);
      loaded = do_unaligned_word(odd_address() - 1);
      do_unaligned_half(odd_address() - 2);
      done = img::kDoneMarker;
      for (;;) {}
  }
  done = 0xBAD;  // the fault did not happen
  for (;;) {}
}
}
