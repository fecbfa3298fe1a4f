// Benchmark: a polling loop on a RAM flag that never changes (the shape of a busy-wait).
#include <cstdint>

extern "C" {
volatile std::uint32_t flag;
volatile std::uint32_t spins;

int main() {
  std::uint32_t n = 0;
  while (flag == 0) ++n;
  spins = n;
  for (;;) {}
}
}
