// Runs the cycle cases (cycle_cases.S, which lists them in `cases`) once each, with DWT_CYCCNT
// counting, and leaves their differences in `results`, in the list's order.
#include <cstdint>

#include "common/image.h"

extern "C" {
extern std::uint32_t (*const cases[])();
extern const std::uint32_t case_count;
volatile std::uint32_t results[64];
volatile std::uint32_t done;

int main() {
  img::reg32(0xE000'EDFC) |= 1u << 24;  // DEMCR.TRCENA
  img::reg32(0xE000'1000) |= 1u;        // DWT_CTRL.CYCCNTENA
  for (std::uint32_t i = 0; i < case_count && i < 64; ++i) results[i] = cases[i]();
  done = img::kDoneMarker;
  for (;;) {}
}
}
