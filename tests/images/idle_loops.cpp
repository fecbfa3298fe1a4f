// Idle loops of every kind the fast-forward knows, and two it must not skip, one after the
// other with SysTick running: the host runs the image with and without the fast-forward and
// compares the core at many instants.
#include <cstdint>

#include "common/image.h"

extern "C" {
volatile std::uint32_t ticks;
volatile std::uint32_t flag;  // never set: the waits below end by time or by count
volatile std::uint32_t polls_left;
volatile std::uint32_t phase;
volatile std::uint32_t result[8];

void SysTick_Handler() { ticks = ticks + 1; }

[[gnu::noinline]] void wait_ticks(std::uint32_t n) {
  const std::uint32_t start = ticks;
  while (ticks - start < n) {}
}

// A time-out counted in RAM beside a poll, as a hardware layer writes it.
[[gnu::noinline]] bool wait_flag(std::uint32_t polls) {
  polls_left = polls;
  while (flag == 0) {
    polls_left = polls_left - 1;
    if (polls_left == 0) return false;
  }
  return true;
}

// A counted delay in a register.
[[gnu::noinline]] std::uint32_t spin(std::uint32_t n) {
  std::uint32_t i = 0;
  while (i < n) {
    i = i + 3;
    asm volatile("" ::: "memory");
  }
  return i;
}

int main() {
  img::reg32(img::kSysTickLoad) = 7999;  // 100 us at 80 MHz
  img::reg32(img::kSysTickVal) = 0;
  img::reg32(img::kSysTickCtrl) = img::kSysTickEnable | img::kSysTickTickInt | img::kSysTickCoreClock;
  for (std::uint32_t round = 0;; ++round) {
    phase = 1;
    wait_ticks(3);
    phase = 2;
    result[0] = wait_flag(20'000 + round);
    phase = 3;
    result[1] = spin(50'000 + round);
    phase = 4;
    // Reads with a side effect (COUNTFLAG clears) and a value that moves with time: run.
    while (!(img::reg32(img::kSysTickCtrl) & (1u << 16))) {}
    while (img::reg32(img::kSysTickVal) > 4000) {}
    phase = 5;
    result[2] = round;
  }
}
}
