// Independent watchdog (RM0394 rev. 4, section 32): a 12-bit down-counter on the LSI, started by
// the key 0xCCCC (which keeps the LSI on), refreshed by 0xAAAA, its prescaler, reload and window
// written after the key 0x5555 (PVU, RVU, WVU while an update crosses into the LSI's domain), a
// refresh above the window a reset at once, and at 0 a reset of the system (emitted: the part and
// the board carry it out, and RCC_CSR.IWDGRSTF tells the firmware). It counts on in Stop and
// Standby. The counter is computed from the time; only its expiry is scheduled.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "kernel/register_block.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"
#include "mcu/rcc.h"

namespace sim {

class Iwdg final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4000'3000;
  // An update of PR, RLR or WINR reaches the counter's domain after this many LSI cycles.
  static constexpr unsigned kUpdateCycles = 5;

  Iwdg(Scheduler& sched, Diagnostics& diag, Rcc& rcc);
  // The system reset stops it (the software watchdog of the option bytes' default).
  void reset() override;
  // The LSI started or stopped.
  void clocks_changed();

  bool running() const { return s_.running; }
  std::uint32_t counter() const;
  // When the counter reaches 0 (none while stopped or without the LSI).
  std::optional<Picos> expiry() const;
  // The counter reached 0, or a refresh came above the window: the system must reset.
  Signal<const char*> expired;

  // Besides the registers (values()): running, whether PR, RLR and WINR take writes (the 0x5555
  // key), the counter as an anchor (its value at a time, at the LSI's rate), the prescaler and
  // reload in force (an update takes effect when it has crossed over), and when each update
  // completes.
  struct ModelState {
    bool running = false;
    bool access = false;
    std::uint32_t anchor_count = 0xFFF;
    Picos anchor_time = 0;
    std::uint64_t uhz = 0;                          // the counting rate: LSI / prescaler
    std::uint32_t pr = 0, rl = 0xFFF, win = 0xFFF;  // in force in the counter's domain
    std::optional<Picos> pvu_until, rvu_until, wvu_until;
    std::optional<Picos> expiry_due;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  void reload();
  void anchor();
  void schedule();
  void expire();
  Picos lsi_cycles(unsigned n) const;

  Scheduler& sched_;
  Rcc& rcc_;
  ModelState s_;
  Scheduler::EventId expiry_event_ = 0;  // rebuilt from s_.expiry_due
};

}  // namespace sim
