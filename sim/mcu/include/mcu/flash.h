// Flash interface registers: wait states (checked against HCLK and the voltage range), caches and
// prefetch bits kept, unlock key sequence. Programming and erase are not modelled.
#pragma once
#include "kernel/register_block.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"

namespace sim {

class FlashInterface final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4002'2000;

  // Watches HCLK and VOS itself and warns as soon as the wait states are too few.
  FlashInterface(Diagnostics& diag, Rcc& rcc, Pwr& pwr);
  void reset() override;

  unsigned latency() const;
  // The read accelerator as ACR sets it: wait states, prefetch, instruction and data caches.
  struct Accelerator {
    unsigned latency = 0;
    bool prefetch = false, icache = false, dcache = false;
  };
  Accelerator accelerator() const;
  // ACR was written or reset; a set ICRST or DCRST (each only while its cache is off) also
  // says which caches it empties.
  Signal<> accelerator_changed;
  Signal<bool, bool> caches_reset;
  // Fewest wait states the current HCLK needs in the current range (5 = above the range's limit).
  unsigned required_latency() const;
  bool locked() const;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 public:
  // Besides the registers (values()): the KEYR unlock sequence and whether the latency warning
  // has been given for the clock as it is.
  struct ModelState {
    unsigned key_step = 0;
    bool key_error = false;  // a wrong key: locked until reset
    bool too_slow = false;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  void check();

  const Rcc& rcc_;
  const Pwr& pwr_;
  ModelState s_;
};

}  // namespace sim
