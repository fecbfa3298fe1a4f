// The CoreMark-like mix (bench_mix.h) for `cfg_iterations` iterations, timed by DWT_CYCCNT:
// `cycles` the whole run's, `crc` its result.
#include <cstdint>

#include "bench_mix.h"
#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_iterations = 100;
volatile std::uint32_t cycles, crc, done;
mix::Data data;

int main() {
  img::reg32(0xE000'EDFC) |= 1u << 24;  // DEMCR.TRCENA
  img::reg32(0xE000'1000) |= 1u;        // DWT_CTRL.CYCCNTENA
  mix::init(data);
  std::uint16_t c = 0;
  const std::uint32_t n = cfg_iterations;
  const std::uint32_t t0 = img::reg32(0xE000'1004);
  for (std::uint32_t i = 0; i < n; ++i) c = mix::iteration(data, i, c);
  cycles = img::reg32(0xE000'1004) - t0;
  crc = c;
  done = img::kDoneMarker;
  for (;;) {}
}
}
