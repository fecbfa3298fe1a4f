// Register accesses for the bus test: two blocks in one 4 KB page, a hole in that page, a
// block with its clock off, and accesses of every width.
#include <cstdint>

#include "common/image.h"

extern "C" {
volatile std::uint32_t read_b;
volatile std::uint32_t read_hole;
volatile std::uint32_t read_gated;
volatile std::uint32_t read_byte_b;
volatile std::uint32_t done;

int main() {
  img::reg32(0x4800'0014) = 0x1234'5678;                             // block A, word
  read_b = img::reg32(0x4800'0410);                                  // block B, word
  *reinterpret_cast<volatile std::uint16_t*>(0x4800'0402) = 0xBEEF;  // block B, halfword
  img::reg8(0x4800'0001) = 0x5A;                                     // block A, byte
  read_byte_b = img::reg8(0x4800'0413);                              // block B, byte
  img::reg32(0x4800'0800) = 0xCAFE;                                  // no block here
  read_hole = img::reg32(0x4800'0804);
  img::reg32(0x4002'1000) = 7;  // clock off
  read_gated = img::reg32(0x4002'1000);
  done = img::kDoneMarker;
  for (;;) {}
}
}
