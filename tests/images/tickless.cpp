// Tickless idle's restart of SysTick in one straight run of stores: the current value cleared,
// the counter enabled, and the reload for the periods after the first written last. The first
// wrap must come after the reload in force at the enable; the handler notes DWT_CYCCNT at the
// first two wraps.
#include <cstdint>

#include "common/image.h"

extern "C" {
volatile std::uint32_t start, wraps, wrap_at[2];
volatile std::uint32_t done;

constexpr std::uint32_t kCyccnt = 0xE000'1004;

void SysTick_Handler() {
  const std::uint32_t now = img::reg32(kCyccnt);
  if (wraps < 2) wrap_at[wraps] = now;
  wraps = wraps + 1;
}

int main() {
  img::reg32(0xE000'EDFC) |= 1u << 24;  // DEMCR.TRCENA
  img::reg32(0xE000'1000) |= 1u;        // DWT_CTRL.CYCCNTENA
  img::reg32(img::kSysTickLoad) = 79'999;
  const std::uint32_t ctrl = img::kSysTickEnable | img::kSysTickTickInt | img::kSysTickCoreClock;
  std::uint32_t t0;
  asm volatile(
      "ldr %[t0], [%[cyc]]\n"
      "str %[first], [%[st], #4]\n"  // SYST_RVR: what is left of the period
      "str %[zero], [%[st], #8]\n"   // SYST_CVR = 0
      "str %[ctrl], [%[st]]\n"       // enable
      "str %[next], [%[st], #4]\n"   // SYST_RVR for the periods after
      : [t0] "=&r"(t0)
      : [cyc] "r"(kCyccnt), [st] "r"(img::kSysTickCtrl), [first] "r"(999u), [zero] "r"(0u), [ctrl] "r"(ctrl),
        [next] "r"(79'999u)
      : "memory");
  start = t0;
  while (wraps < 2) {}
  done = img::kDoneMarker;
  for (;;) {}
}
}
