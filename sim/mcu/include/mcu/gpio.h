// One GPIO port (the class serves every port; the chip model makes A and B). Pads are resolved
// from the output latch, the output type, the pulls and what the board drives from outside, and
// every change of a pad level is announced to whoever listens (EXTI, board devices, traces).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/signal.h"

namespace sim {

enum class PinMode { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
enum class PinPull { None = 0, Up = 1, Down = 2, Reserved = 3 };
enum class PinSpeed { Low = 0, Medium = 1, High = 2, VeryHigh = 3 };
enum class OutputType { PushPull = 0, OpenDrain = 1 };
// What a device outside the chip does to a pad.
enum class PinDrive { Low, High, Released };

class GpioPort final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBaseA = 0x4800'0000;
  static constexpr std::uint32_t kBaseB = 0x4800'0400;
  static constexpr int kPins = 16;

  GpioPort(char port, Diagnostics& diag);
  void reset() override;
  char port() const { return port_; }

  // Level on the pad. A floating pad reads low.
  bool pin_level(int pin) const;
  bool floating(int pin) const;
  // What the input stage passes on to IDR and EXTI: the pad level, except 0 in analog mode
  // (Schmitt trigger off).
  bool input_level(int pin) const;
  void drive_pin(int pin, PinDrive d);
  // A peripheral's output on `pin` as its alternate function `af` (none: not driven). It reaches
  // the pad while the pin is in alternate-function mode with AFSEL = af, as a push-pull or an
  // open-drain output (whose high level releases the pad) by OTYPER.
  void drive_alternate(int pin, unsigned af, std::optional<bool> level);
  PinDrive external_drive(int pin) const { return s_.drive[static_cast<std::size_t>(pin)]; }

  // Emitted when a pad's level, or what its input stage passes on, changes.
  Signal<bool>& pin_changed(int pin) { return pad_signals_[static_cast<std::size_t>(pin)]; }
  Signal<bool>& input_changed(int pin) { return input_signals_[static_cast<std::size_t>(pin)]; }
  // Emitted when a pad starts or stops floating (nothing drives or pulls it).
  Signal<bool>& floating_changed(int pin) { return floating_signals_[static_cast<std::size_t>(pin)]; }

  PinMode mode(int pin) const;
  OutputType output_type(int pin) const;
  PinSpeed speed(int pin) const;
  PinPull pull(int pin) const;
  unsigned alternate(int pin) const;
  bool output_latch(int pin) const;
  bool locked(int pin) const;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  std::uint32_t peek_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 public:
  // Besides the registers (values()): what the board drives on each pad, what the peripherals
  // drive as alternate functions (a bit per AF: driven, high), the LCKR lock and its key
  // sequence, and which pins fight the board. pad, input and floating are derived from the
  // registers and the drives; they are kept to notify changes only.
  struct ModelState {
    std::array<PinDrive, kPins> drive{};
    std::array<std::uint16_t, kPins> af_driven{}, af_high{};
    std::array<bool, kPins> pad{};
    std::array<bool, kPins> input{};
    std::array<bool, kPins> floating{};
    std::array<bool, kPins> contention{};
    std::uint32_t lock = 0;  // pins whose configuration is frozen until reset
    bool lock_active = false;
    unsigned lock_step = 0;
    std::uint32_t lock_bits = 0;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  enum class Level { Low, High, Floating };
  // The registers that decide the pins' levels, read once for all sixteen (only the guest's
  // writes change them; what the board drives is read as it is).
  struct PinRegs {
    std::uint32_t moder, otyper, odr, pupdr, afrl, afrh;
  };
  // What the pin's selected alternate function drives, if anything (in any mode).
  std::optional<bool> alternate_drive(const PinRegs& r, int pin) const;
  PinRegs pin_regs() const;
  Level pad(int pin) const { return pad(pin_regs(), pin); }
  Level pad(const PinRegs& r, int pin) const;
  std::uint32_t input_levels(const PinRegs& r) const;
  void write_config(std::uint32_t offset, std::uint32_t value, const Access& a);
  void write_lock(std::uint32_t value, const Access& a);
  void update_pads();
  std::string pin_name(int pin) const;

  char port_;
  ModelState s_;
  // Reads of a floating pin: the first reported, the rest counted (made on first use).
  std::array<RepeatedReport*, kPins> floating_reads_{};
  std::array<Signal<bool>, kPins> pad_signals_;
  std::array<Signal<bool>, kPins> input_signals_;
  std::array<Signal<bool>, kPins> floating_signals_;
};

}  // namespace sim
