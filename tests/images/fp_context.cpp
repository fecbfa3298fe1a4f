// FPDSCR's defaults for new FP contexts: the host patches FPDSCR and reads what the thread's
// and a handler's first FP instructions saw (fp_context.S).
#include <cstdint>

#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_fpdscr = 0;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_thread_fpscr = 0;

volatile std::uint32_t thread_fpscr, thread_sum, fpscr_after_handler;
volatile std::uint32_t handler_control = 0xFFFF'FFFF, handler_control_after, handler_fpscr;
volatile std::uint32_t handler_operands[3];
volatile std::uint32_t done;

std::uint32_t fp_thread_case(std::uint32_t a, std::uint32_t b);
std::uint32_t fp_pend_case(std::uint32_t fpscr);

constexpr std::uint32_t kFpdscr = 0xE000'EF3C;
constexpr std::uint32_t kOne = 0x3F80'0000, kThird = 0x3EAA'AAAB;  // 1.0f, 1/3 rounded to nearest

int main() {
  img::reg32(kFpdscr) = cfg_fpdscr;
  img::barrier();
  thread_sum = fp_thread_case(kOne, kThird);
  handler_operands[0] = kOne;
  handler_operands[1] = kThird;
  fpscr_after_handler = fp_pend_case(cfg_thread_fpscr);
  done = img::kDoneMarker;
  for (;;) {}
}
}
