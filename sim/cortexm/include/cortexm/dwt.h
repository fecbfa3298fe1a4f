// The Cortex-M4's cycle counter: DWT_CTRL and DWT_CYCCNT at 0xE0001000 (ARMv7-M architecture
// manual, C1.8), and DEMCR at 0xE000EDFC, whose TRCENA powers the DWT. CYCCNT counts core clock
// cycles, the simulator's cycle count, while both DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are set.
// The comparators, the other profiling counters and trace output are not modelled.
#pragma once
#include <cstdint>
#include <functional>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"

namespace sim {

class Dwt final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0xE000'1000;
  static constexpr std::uint32_t kSize = 0x60;  // CTRL .. FUNCTION3
  static constexpr std::uint32_t kDemcrAddress = 0xE000'EDFC;

  // `cycles` gives the core's cycle count so far.
  Dwt(Diagnostics& diag, std::function<std::uint64_t()> cycles);

  std::string_view name() const override { return "DWT"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset();

  // DEMCR, a register of the debug block beside the SCB, mapped on its own.
  MmioDevice& demcr() { return demcr_; }

  bool counting() const;
  std::uint32_t cyccnt() const;

 private:
  class Demcr final : public MmioDevice {
   public:
    explicit Demcr(Dwt& dwt) : dwt_(dwt) {}
    std::string_view name() const override { return "DEMCR"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

   private:
    Dwt& dwt_;
  };

  // Folds the cycles counted so far into the stored count, before counting changes.
  void settle();

  Diagnostics& diag_;
  std::function<std::uint64_t()> cycles_;
  Demcr demcr_{*this};
  std::uint32_t demcr_value_ = 0;
  std::uint32_t ctrl_ = 0;           // the writable bits
  std::uint32_t count_ = 0;          // CYCCNT at cycle `since_`
  std::uint64_t since_ = 0;
};

}  // namespace sim
