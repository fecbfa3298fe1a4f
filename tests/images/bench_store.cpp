// Benchmark: code that stores a lot (filling and copying buffers in RAM, forever).
#include <cstdint>

extern "C" {
std::uint32_t buffer_a[256];
std::uint32_t buffer_b[256];
volatile std::uint32_t rounds;

int main() {
  for (std::uint32_t r = 0;; ++r) {
    for (std::uint32_t i = 0; i < 256; ++i) buffer_a[i] = i ^ r;
    for (std::uint32_t i = 0; i < 256; ++i) buffer_b[i] = buffer_a[255 - i] + 1;
    rounds = r;
  }
}
}
