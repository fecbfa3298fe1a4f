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
};

volatile std::uint32_t fault_count;
volatile std::uint32_t fault_handler;  // exception number that ran
volatile std::uint32_t fault_cfsr;
volatile std::uint32_t fault_hfsr;
volatile std::uint32_t fault_bfar;
volatile std::uint32_t fault_stacked_pc;
volatile std::uint32_t fault_stacked_r0;
volatile std::uint32_t done;

void do_read_unmapped();
void do_write_unmapped();
void do_undefined();
void do_fp_disabled();
void do_fetch_unmapped();
void do_flash_write();
void do_bad_exc_return();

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
  }
  done = 0xBAD;  // the fault did not happen
  for (;;) {}
}
}
