// Memory-mapped peripherals meet the CPU through this narrow interface: one object per
// register block, addressed by offset from its base.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kernel/sim_time.h"

namespace sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::string_view name() const = 0;
  // `size` is 1, 2 or 4 bytes; `offset` is from the block's base.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // Until when a read of this register keeps returning the same value and changes nothing,
  // provided no bus write comes first: the CPU may then skip re-reading it (idle loops). 0, the
  // default, means no such promise; a read with a side effect must answer 0.
  // kUntilNextEvent: the value changes only in this model's scheduled events or on writes.
  static constexpr Picos kUntilNextEvent = ~Picos{0};
  virtual Picos stable_until(std::uint32_t offset, unsigned size) {
    (void)offset;
    (void)size;
    return 0;
  }
  // A read as a debugger makes it: no side effect on the model and no report. A block that
  // does not say otherwise cannot be read that way (nullopt), which is never wrong.
  virtual std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) {
    (void)offset;
    (void)size;
    return std::nullopt;
  }
};

class MmioBus {
 public:
  virtual ~MmioBus() = default;
  // Maps `dev` at [base, base + size). When `clock_on` is given, the block behaves as on the
  // chip while its bus clock is off: writes are ignored and reads return 0.
  virtual void map(std::uint32_t base, std::uint32_t size, MmioDevice& dev, std::function<bool()> clock_on = {}) = 0;
};

// Device interrupt lines into the NVIC (numbers as the device's IRQn list, 0 = WWDG).
class IrqLines {
 public:
  virtual ~IrqLines() = default;
  // Level of the line; a rising level makes the interrupt pending, as in the NVIC.
  virtual void set_irq_level(unsigned irq, bool asserted) = 0;
};

}  // namespace sim
