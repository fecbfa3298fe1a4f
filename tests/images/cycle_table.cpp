// Runs the cycle cases (cycle_cases.S) once each, with DWT_CYCCNT counting, and leaves their
// differences in `results` in the order of the case list the host reads.
#include <cstdint>

#include "common/image.h"

extern "C" {
#define CYCLE_CASES(X)                                                                                                \
  X(empty)                                                                                                            \
  X(alu20) X(mul) X(mla) X(umull) X(umlal) X(sdiv_short) X(udiv_long) X(ldr1) X(ldr4) X(str1) X(ldrd) X(ldm4) X(stm4) \
      X(push_pop4) X(b_taken) X(bcond_not_taken) X(bl_bx) X(cbz_taken) X(it_folded) X(vadd) X(vmul) X(vmla) X(vdiv)   \
          X(vsqrt) X(vldr) X(vstr) X(vldm4) X(svc_entry) X(svc_return) X(tail_chain)

#define DECLARE(n) std::uint32_t case_##n();
CYCLE_CASES(DECLARE)
#undef DECLARE

#define ENTRY(n) case_##n,
std::uint32_t (*const cases[])() = {CYCLE_CASES(ENTRY)};
#undef ENTRY

constexpr unsigned kCases = sizeof(cases) / sizeof(cases[0]);
volatile std::uint32_t case_count = kCases;
volatile std::uint32_t results[kCases];
volatile std::uint32_t done;

int main() {
  case_count = kCases;
  img::reg32(0xE000'EDFC) |= 1u << 24;  // DEMCR.TRCENA
  img::reg32(0xE000'1000) |= 1u;        // DWT_CTRL.CYCCNTENA
  for (unsigned i = 0; i < kCases; ++i) results[i] = cases[i]();
  done = img::kDoneMarker;
  for (;;) {}
}
}
