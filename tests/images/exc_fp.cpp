// SysTick interrupts a thread that keeps its values in the FP registers while the handler
// uses FP heavily: the extended frame must bring back s0-s15 and FPSCR intact.
#include <cstdint>

#include "common/image.h"

extern "C" {
// Patched by the host test before it runs the image.
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_ticks = 20;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_reload = 499;

volatile std::uint32_t tick_count;
volatile std::uint32_t result_mask = 0xFFFF'FFFF;
volatile std::uint32_t done;
volatile std::uint32_t handler_exc_return;
volatile std::uint32_t handler_stacked_xpsr;
volatile float handler_accumulator = 1.0f;

std::uint32_t fp_thread(std::uint32_t ticks);

void SysTick_Handler() {
  std::uint32_t lr;
  asm volatile("mov %0, lr" : "=r"(lr));
  handler_exc_return = lr;
  std::uint32_t psp;
  asm volatile("mrs %0, psp" : "=r"(psp));
  handler_stacked_xpsr = reinterpret_cast<volatile std::uint32_t*>(psp)[7];

  // Use every caller-saved FP register and change the FPSCR flags and rounding mode.
  asm volatile(
      "vmov.f32 s0, #-1.0\n vmov.f32 s1, #2.0\n vmov.f32 s2, #3.0\n vmov.f32 s3, #4.0\n"
      "vmov.f32 s4, #5.0\n vmov.f32 s5, #6.0\n vmov.f32 s6, #7.0\n vmov.f32 s7, #8.0\n"
      "vmov.f32 s8, #9.0\n vmov.f32 s9, #10.0\n vmov.f32 s10, #11.0\n vmov.f32 s11, #12.0\n"
      "vmov.f32 s12, #13.0\n vmov.f32 s13, #14.0\n vmov.f32 s14, #15.0\n vmov.f32 s15, #16.0\n"
      "vcmp.f32 s0, #0.0\n vmrs APSR_nzcv, fpscr\n"
      "mov r0, #0x00C00000\n vmsr fpscr, r0\n"
      "vadd.f32 s0, s0, s15\n vmul.f32 s1, s1, s14\n" ::
          : "r0", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13", "s14", "s15",
            "cc", "memory");
  float acc = handler_accumulator;
  for (int i = 0; i < 8; ++i) acc = acc * 1.25f + static_cast<float>(i) * 0.5f;
  handler_accumulator = acc > 1e6f ? 1.0f : acc;
  tick_count = tick_count + 1;
}

int main() {
  img::reg32(img::kSysTickLoad) = cfg_reload;
  img::reg32(img::kSysTickVal) = 0;
  img::reg32(img::kSysTickCtrl) = img::kSysTickEnable | img::kSysTickTickInt | img::kSysTickCoreClock;
  result_mask = fp_thread(cfg_ticks);
  img::reg32(img::kSysTickCtrl) = 0;
  done = img::kDoneMarker;
  for (;;) {}
}
}
