// Busy code for the engine benchmark: five kinds of work, each alone or all in one image, built
// once and run on this simulator and on QEMU's mps2-an386 (the same Cortex-M4F, code at 0 and RAM
// at 0x20000000 on both). WORKLOAD picks the work (1 CRC32, 2 integer matrices, 3 float loop,
// 4 memcpy, 5 store loop, 0 all five, 9 none: the cost of starting). It prints its checksum
// through semihosting and exits, so both engines must agree on the result.
#include <cstdint>

#ifndef WORKLOAD
#error "WORKLOAD must be defined"
#endif

namespace {

constexpr std::uint32_t kSysWrite0 = 0x04, kSysExit = 0x18, kApplicationExit = 0x20026;

std::uint32_t semihost(std::uint32_t op, std::uint32_t arg) {
  register std::uint32_t r0 asm("r0") = op;
  register std::uint32_t r1 asm("r1") = arg;
  asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

void print_line(const char* name, std::uint32_t value) {
  char line[48];
  unsigned n = 0;
  while (*name) line[n++] = *name++;
  line[n++] = ' ';
  for (int shift = 28; shift >= 0; shift -= 4) line[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
  line[n++] = '\n';
  line[n] = '\0';
  semihost(kSysWrite0, reinterpret_cast<std::uint32_t>(line));
}

// Work sizes: each kind runs about 100 M instructions alone.
constexpr unsigned kCrcRounds = 3500, kMatRounds = 3800, kFloatRounds = 28000, kCopyRounds = 16500,
                   kStoreRounds = 19500;
constexpr unsigned kShare = 5;  // all five in one image: a fifth of each

std::uint8_t bytes[4096];
std::uint32_t crc_table[256];
std::uint32_t words_a[1024], words_b[1024];
std::int32_t mat_a[16][16], mat_b[16][16], mat_c[16][16];
float signal[256];

std::uint32_t crc32(unsigned rounds) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
  for (std::uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 5));
  std::uint32_t crc = ~0u;
  for (unsigned r = 0; r < rounds; ++r)
    for (std::uint32_t i = 0; i < sizeof bytes; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t matmul(unsigned rounds) {
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      mat_a[i][j] = (i * 3 + j) % 7 - 3;
      mat_b[i][j] = (i + j * 5) % 11 - 5;
    }
  std::uint32_t sum = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        std::int32_t acc = 0;
        for (int k = 0; k < 16; ++k) acc += mat_a[i][k] * mat_b[k][j];
        mat_c[i][j] = acc;
      }
    sum = sum * 31 + static_cast<std::uint32_t>(mat_c[r & 15][(r >> 4) & 15]);
    mat_a[r & 15][(r * 7) & 15] ^= static_cast<std::int32_t>(sum & 3);
  }
  return sum;
}

std::uint32_t float_loop(unsigned rounds) {
  for (int i = 0; i < 256; ++i) signal[i] = static_cast<float>((i * 37) % 101) * 0.01f - 0.5f;
  // A biquad low-pass over the buffer, again and again.
  const float b0 = 0.0675f, b1 = 0.1349f, b2 = 0.0675f, a1 = -1.1430f, a2 = 0.4128f;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0, energy = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (int i = 0; i < 256; ++i) {
      const float x = signal[i];
      const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      energy += y * y;
    }
    energy *= 0.5f;
  }
  std::uint32_t bits;
  __builtin_memcpy(&bits, &energy, 4);
  return bits ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(y1 * 1e6f));
}

[[gnu::noinline]] void copy_words(std::uint32_t* to, const std::uint32_t* from, unsigned n) {
  for (unsigned i = 0; i < n; i += 4) {
    const std::uint32_t a = from[i], b = from[i + 1], c = from[i + 2], d = from[i + 3];
    to[i] = a;
    to[i + 1] = b;
    to[i + 2] = c;
    to[i + 3] = d;
  }
}

std::uint32_t memcpy_loop(unsigned rounds) {
  for (std::uint32_t i = 0; i < 1024; ++i) words_a[i] = i * 2654435761u;
  for (unsigned r = 0; r < rounds; ++r) {
    copy_words(words_b, words_a, 1024);
    words_b[r & 1023] += r;
    copy_words(words_a, words_b, 1024);
  }
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 1024; ++i) sum = sum * 33 + words_a[i];
  return sum;
}

std::uint32_t store_loop(unsigned rounds) {
  for (unsigned r = 0; r < rounds; ++r)
    for (std::uint32_t i = 0; i < 1024; ++i) words_b[i] = i ^ r;
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 1024; ++i) sum += words_b[i] * (i + 1);
  return sum;
}

}  // namespace

extern "C" int main() {
  const unsigned share = WORKLOAD == 0 ? kShare : 1;
  if (WORKLOAD == 1 || WORKLOAD == 0) print_line("crc32", crc32(kCrcRounds / share));
  if (WORKLOAD == 2 || WORKLOAD == 0) print_line("matmul", matmul(kMatRounds / share));
  if (WORKLOAD == 3 || WORKLOAD == 0) print_line("float", float_loop(kFloatRounds / share));
  if (WORKLOAD == 4 || WORKLOAD == 0) print_line("memcpy", memcpy_loop(kCopyRounds / share));
  if (WORKLOAD == 5 || WORKLOAD == 0) print_line("store", store_loop(kStoreRounds / share));
  semihost(kSysExit, kApplicationExit);
  for (;;) {}
}
