/*
 * Serves the semihosting calls of the guest program: the operation number comes in R0, and R1
 * holds either a value or the address of a block of up to three words, copied from guest memory
 * before use. The result goes back in R0. A bad handle, name or address leaves a code in errno_,
 * which stays until a later failure replaces it and which the kErrno call hands out. Console bytes
 * pass through host_, and the two exit calls set exit_ before they end the run.
 */
#include "cortexm/semihosting.h"

#include <unicorn/unicorn.h>

#include <array>

#include "cortexm/cpu.h"

namespace sim {
namespace {

// errno values as the C library of the program knows them.
constexpr int kEnoent = 2, kEio = 5, kEbadf = 9, kEfault = 14;
constexpr std::uint32_t kFailed = 0xFFFF'FFFF;  // -1
constexpr std::uint32_t kMaxText = 64 * 1024;   // a SYS_WRITE0 string without its end is cut there

}  // namespace

std::uint32_t Semihosting::write(Cpu& cpu, std::uint32_t handle, std::uint32_t addr, std::uint32_t len) {
  if (handle != kStdout && handle != kStderr) {
    errno_ = kEbadf;
    return len;
  }
  std::string bytes(len, '\0');
  if (!cpu.read_mem(addr, bytes.data(), len)) {
    errno_ = kEfault;
    return len;
  }
  host_.write(bytes);
  return 0;  // the bytes not written
}

std::uint32_t Semihosting::read(Cpu& cpu, std::uint32_t handle, std::uint32_t addr, std::uint32_t len) {
  if (handle != kStdin) {
    errno_ = kEbadf;
    return len;
  }
  // A line at most, as a terminal gives it.
  std::string bytes;
  // With len 80 and the input "ok\n" three bytes are stored and 77 is returned. When input ends
  // before the first byte, the whole len comes back and errno_ is unchanged.
  while (bytes.size() < len) {
    const int c = host_.read();
    if (c < 0) break;
    bytes.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (!cpu.write_mem(addr, bytes.data(), bytes.size())) {
    errno_ = kEfault;
    return len;
  }
  return len - static_cast<std::uint32_t>(bytes.size());  // the bytes not read
}

bool Semihosting::serve(Cpu& cpu) {
  const std::uint32_t op = cpu.reg(UC_ARM_REG_R0);
  const std::uint32_t param = cpu.reg(UC_ARM_REG_R1);
  std::array<std::uint32_t, 3> block{};
  const auto args = [&](unsigned n) {
    if (cpu.read_mem(param, block.data(), 4 * n)) return true;
    errno_ = kEfault;
    return false;
  };
  // Failure is the default, so a case that cannot go on only sets errno_ and breaks.
  std::uint32_t result = kFailed;
  bool known = true;
  switch (op) {
    case kOpen: {
      if (!args(3)) break;
      // The guest chooses this length, so it is capped before the allocation. A name cut at 256
      // bytes cannot equal ":tt", so the cap changes no answer.
      std::string name(std::min<std::uint32_t>(block[2], 256), '\0');
      if (!cpu.read_mem(block[0], name.data(), name.size())) {
        errno_ = kEfault;
        break;
      }
      if (name != ":tt") {
        errno_ = kEnoent;  // the console is the only file
        break;
      }
      // The mode picks the stream: 0 to 3 (read) give stdin, 4 to 7 (write) stdout, and 8 and up
      // (append) stderr.
      result = block[1] < 4 ? kStdin : block[1] < 8 ? kStdout : kStderr;
      break;
    }
    case kClose:
    case kIsTty:
      if (!args(1)) break;
      if (block[0] >= kStdin && block[0] <= kStderr) {
        result = op == kClose ? 0 : 1;
      } else {
        errno_ = kEbadf;
        result = op == kClose ? kFailed : 0;
      }
      break;
    case kWriteC: {
      char c = 0;
      if (!cpu.read_mem(param, &c, 1)) {
        errno_ = kEfault;
        break;
      }
      host_.write(std::string_view(&c, 1));
      result = 0;
      break;
    }
    case kWrite0: {
      std::string text;
      // The length is unknown, so the text is fetched byte by byte. The breaks inside leave only
      // this loop, and what was gathered up to then is still printed.
      for (std::uint32_t a = param;; ++a) {
        char c = 0;
        if (!cpu.read_mem(a, &c, 1)) {
          errno_ = kEfault;
          break;
        }
        if (c == '\0' || text.size() == kMaxText) break;
        text.push_back(c);
      }
      host_.write(text);
      result = 0;
      break;
    }
    case kWrite:
      if (args(3)) result = write(cpu, block[0], block[1], block[2]);
      break;
    case kRead:
      if (args(3)) result = read(cpu, block[0], block[1], block[2]);
      break;
    case kReadC: {
      const int c = host_.read();
      if (c < 0) errno_ = kEio;
      result = c < 0 ? kFailed : static_cast<std::uint32_t>(c);
      break;
    }
    // The unit is a hundredth of a second: 1.234 s of simulated time gives 123.
    case kClock: result = static_cast<std::uint32_t>(clock_.now() / (10 * kPicosPerMs)); break;
    case kTime: result = static_cast<std::uint32_t>(host_.seconds_since_1970()); break;
    case kErrno: result = static_cast<std::uint32_t>(errno_); break;
    case kExit:
      // Here R1 is the reason itself; in the extended call below it points to a block of reason
      // and status.
      exit_ = param == kApplicationExit ? 0 : 1;
      cpu.end_run();
      result = 0;
      break;
    case kExitExtended:
      if (!args(2)) break;
      exit_ = block[0] == kApplicationExit ? static_cast<int>(block[1]) : 1;
      cpu.end_run();
      result = 0;
      break;
    case kElapsed: {
      // Ticks are microseconds and must agree with the rate that kTickFreq reports.
      const std::uint64_t ticks = clock_.now() / kPicosPerUs;
      if (!cpu.write_mem(param, &ticks, sizeof ticks)) {
        errno_ = kEfault;
        break;
      }
      result = 0;
      break;
    }
    case kTickFreq: result = 1'000'000; break;
    default: known = false; break;
  }
  // An unknown operation gets -1 in R0 as well; only the return value tells the caller that it was
  // not served.
  cpu.set_reg(UC_ARM_REG_R0, result);
  return known;
}

}  // namespace sim
