// SysTick at a reload the host chooses; the thread sleeps in WFI between ticks.
#include <cstdint>

#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_reload = 999;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_core_clock = 1;  // CLKSOURCE: 1 HCLK, 0 HCLK/8
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_ticks = 10;

volatile std::uint32_t ticks;
volatile std::uint32_t done;
volatile std::uint32_t wakeups;

void SysTick_Handler() { ticks = ticks + 1; }

int main() {
  img::reg32(img::kSysTickLoad) = cfg_reload;
  img::reg32(img::kSysTickVal) = 0;
  img::reg32(img::kSysTickCtrl) =
      img::kSysTickEnable | img::kSysTickTickInt | (cfg_core_clock ? img::kSysTickCoreClock : 0);
  while (ticks < cfg_ticks) {
    img::wfi();
    wakeups = wakeups + 1;
  }
  done = img::kDoneMarker;
  for (;;) {
    img::wfi();
    wakeups = wakeups + 1;
  }
}
}
