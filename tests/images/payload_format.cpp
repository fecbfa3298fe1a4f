// The firmware's integer rendering of the reading against newlib's own "%8.1f" of the float
// quotient, on the core, for a range of 16-bit counts the host chooses (all of them by default).
// The host reads the counts checked and the mismatches when `done` holds the marker.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app.h"
#include "common/image.h"

extern "C" {
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_first = 0;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_count = 0x10000;
// Added to the count given to the firmware's rendering only: non-zero makes the two sides differ,
// which shows the comparison can fail.
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_skew = 0;

volatile std::uint32_t checked;
volatile std::uint32_t mismatches;
volatile std::uint32_t first_mismatch = 0xFFFFFFFFu;
volatile std::uint32_t done;

// newlib's float conversion takes its big-number scratch from the heap: a fixed arena here.
namespace {
alignas(8) char arena[4096];
std::size_t arena_used = 0;
}  // namespace

void* _sbrk(std::ptrdiff_t incr) {
  if (incr < 0 || static_cast<std::size_t>(incr) > sizeof arena - arena_used) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  void* const previous = arena + arena_used;
  arena_used += static_cast<std::size_t>(incr);
  return previous;
}

int main() {
  const std::uint32_t first = cfg_first;
  const std::uint32_t count = cfg_count;
  const std::uint32_t skew = cfg_skew;
  for (std::uint32_t raw = first; raw - first < count; ++raw) {
    const float degrees = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw))) / 12.4f;
    char expected[16];
    std::snprintf(expected, sizeof expected, "%8.1f", static_cast<double>(degrees));
    app::Payload payload = {};
    app::render_payload(raw + skew, payload);
    if (std::strcmp(expected, reinterpret_cast<const char*>(payload)) != 0) {
      if (mismatches == 0) {
        first_mismatch = raw;
      }
      mismatches = mismatches + 1;
    }
    checked = checked + 1;
  }
  done = img::kDoneMarker;
  for (;;) {}
}
}
