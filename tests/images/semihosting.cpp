// A program that talks to its host through Arm semihosting only: it writes to the console in
// every way the calls offer, reads a line typed to it, asks for the clocks and errno, and
// exits with a status of its own (cfg_status, patched by the host; 0x100 and up: SYS_EXIT
// with another reason than a normal exit).
#include <cstdint>

#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_status = 7;
volatile std::uint32_t done;
}

namespace {

enum : std::uint32_t {
  kOpen = 0x01,
  kWriteC = 0x03,
  kWrite0 = 0x04,
  kWrite = 0x05,
  kRead = 0x06,
  kReadC = 0x07,
  kClock = 0x10,
  kTime = 0x11,
  kErrno = 0x13,
  kExit = 0x18,
  kExitExtended = 0x20,
  kElapsed = 0x30,
  kTickFreq = 0x31,
};
constexpr std::uint32_t kApplicationExit = 0x20026;

std::uint32_t call(std::uint32_t op, const void* param) {
  register std::uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = param;
  asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}
std::uint32_t call_with(std::uint32_t op, std::uint32_t value) {
  return call(op, reinterpret_cast<const void*>(value));
}

std::uint32_t length(const char* s) {
  std::uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

void write0(const char* s) { call(kWrite0, s); }

void write_number(std::uint32_t v) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  char out[12];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  write0(out);
}

}  // namespace

int main() {
  write0("semihosting: hello\n");
  for (const char& c : "writec\n") {
    if (c) call(kWriteC, &c);
  }

  const char tt[] = ":tt";
  const std::uint32_t open_out[3] = {reinterpret_cast<std::uint32_t>(tt), 4, 3};  // "w"
  const std::uint32_t out = call(kOpen, open_out);
  const char line[] = "a line through SYS_WRITE\n";
  const std::uint32_t write_args[3] = {out, reinterpret_cast<std::uint32_t>(line), length(line)};
  const std::uint32_t not_written = call(kWrite, write_args);
  write0("not written: ");
  write_number(not_written);
  write0("\n");

  // A file other than the console: refused, with errno.
  const char other[] = "file.txt";
  const std::uint32_t open_other[3] = {reinterpret_cast<std::uint32_t>(other), 0, length(other)};
  const std::uint32_t bad = call(kOpen, open_other);
  write0(bad == 0xFFFF'FFFFu ? "open file.txt: -1, errno " : "open file.txt: opened\n");
  write_number(call_with(kErrno, 0));
  write0("\n");

  // What is typed: a byte, then the rest of the line.
  const std::uint32_t open_in[3] = {reinterpret_cast<std::uint32_t>(tt), 0, 3};  // "r"
  const std::uint32_t in = call(kOpen, open_in);
  const char first = static_cast<char>(call_with(kReadC, 0));
  char typed[32] = {};
  const std::uint32_t read_args[3] = {in, reinterpret_cast<std::uint32_t>(typed), sizeof typed - 1};
  const std::uint32_t not_read = call(kRead, read_args);
  write0("typed: ");
  call(kWriteC, &first);
  write0(typed);
  write0("not read: ");
  write_number(not_read);
  write0("\n");

  // Clocks: simulated centiseconds and microseconds, the host's seconds.
  for (int i = 0; i < 20000; ++i) asm volatile("");
  std::uint32_t elapsed[2] = {};
  call(kElapsed, elapsed);
  write0("clock ");
  write_number(call_with(kClock, 0));
  write0(" elapsed ");
  write_number(elapsed[0]);
  write0(" tickfreq ");
  write_number(call_with(kTickFreq, 0));
  write0(call_with(kTime, 0) > 1'600'000'000u ? " time after 2020\n" : " time before 2020\n");

  done = img::kDoneMarker;
  if (cfg_status >= 0x100) call_with(kExit, 0x20023);  // ADP_Stopped_RunTimeErrorUnknown
  if (cfg_status == 0) call_with(kExit, kApplicationExit);
  const std::uint32_t exit_args[2] = {kApplicationExit, cfg_status};
  call(kExitExtended, exit_args);
  write0("still running after the exit\n");
  for (;;) {}
}
