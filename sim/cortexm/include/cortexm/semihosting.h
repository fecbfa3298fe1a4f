// Arm semihosting: the calls a program makes to its host with BKPT 0xAB in Thumb state (r0 the
// operation, r1 its parameter or the address of its parameter block, the result in r0), served
// as QEMU and OpenOCD serve them. The console (":tt") is the host's; there are no other files.
// The clock calls count simulated time (SYS_CLOCK in centiseconds, SYS_ELAPSED in microseconds
// at SYS_TICKFREQ 1 MHz), SYS_TIME the host's seconds since 1970. SYS_EXIT and
// SYS_EXIT_EXTENDED end the run with the program's status.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/scheduler.h"

namespace sim {

class Cpu;

class Semihosting {
 public:
  // The host's side: the console and the wall clock.
  class Host {
   public:
    virtual ~Host() = default;
    virtual void write(std::string_view bytes) = 0;
    // The next byte typed, or -1 at the end of the input.
    virtual int read() = 0;
    virtual std::int64_t seconds_since_1970() = 0;
  };

  // The operations (r0).
  enum Op : std::uint32_t {
    kOpen = 0x01,
    kClose = 0x02,
    kWriteC = 0x03,
    kWrite0 = 0x04,
    kWrite = 0x05,
    kRead = 0x06,
    kReadC = 0x07,
    kIsTty = 0x09,
    kClock = 0x10,
    kTime = 0x11,
    kErrno = 0x13,
    kExit = 0x18,
    kExitExtended = 0x20,
    kElapsed = 0x30,
    kTickFreq = 0x31,
  };
  static constexpr std::uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit
  static constexpr std::uint16_t kBkpt = 0xBEAB;              // BKPT 0xAB

  Semihosting(Host& host, const Scheduler& clock) : host_(host), clock_(clock) {}

  // Serves the call the core is stopped at (its registers and memory), r0 set to the result.
  // False for an operation this host does not serve (r0 is -1, and the caller says so).
  bool serve(Cpu& cpu);

  // The program ended itself (SYS_EXIT, SYS_EXIT_EXTENDED): its status.
  std::optional<int> exit_status() const { return exit_; }
  // The errno of the last call that failed (SYS_ERRNO).
  int last_errno() const { return errno_; }

 private:
  // The console's handles, as SYS_OPEN gives them for ":tt" by mode.
  enum Handle : std::uint32_t { kStdin = 1, kStdout = 2, kStderr = 3 };
  std::uint32_t write(Cpu& cpu, std::uint32_t handle, std::uint32_t addr, std::uint32_t len);
  std::uint32_t read(Cpu& cpu, std::uint32_t handle, std::uint32_t addr, std::uint32_t len);

  Host& host_;
  const Scheduler& clock_;
  std::optional<int> exit_;
  int errno_ = 0;
};

}  // namespace sim
