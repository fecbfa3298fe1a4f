// IT-block state across exceptions. The host picks a case of it_state_cases.S by patching
// cfg_case with its address; 0 runs the page loop under SysTick instead.
#include <cstdint>

#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_case = 0;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_reload = 997;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_iterations = 20000;

volatile std::uint32_t done;

void page_loop(std::uint32_t iterations);

int main() {
  constexpr std::uint32_t kBusFaultEna = 1u << 17, kUsageFaultEna = 1u << 18;
  img::reg32(img::kScbShcsr) = img::reg32(img::kScbShcsr) | kBusFaultEna | kUsageFaultEna;
  img::irq_enable(0);
  img::barrier();
  if (cfg_case != 0) {
    reinterpret_cast<void (*)()>(cfg_case | 1u)();
  } else {
    img::reg32(img::kSysTickLoad) = cfg_reload;
    img::reg32(img::kSysTickVal) = 0;
    img::reg32(img::kSysTickCtrl) = img::kSysTickEnable | img::kSysTickTickInt | img::kSysTickCoreClock;
    page_loop(cfg_iterations);
    img::reg32(img::kSysTickCtrl) = 0;
  }
  done = img::kDoneMarker;
  for (;;) {}
}
}
