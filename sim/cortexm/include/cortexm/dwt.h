// The Cortex-M4's cycle counter: DWT_CTRL and DWT_CYCCNT at 0xE0001000 (ARMv7-M architecture
// manual, C1.8), and DEMCR at 0xE000EDFC, whose TRCENA powers the DWT. CYCCNT counts core clock
// cycles, the simulator's cycle count, while both DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are set.
// The comparators, the other profiling counters and trace output are not modelled.
#pragma once
#include <cstdint>
#include <functional>

#include "kernel/diagnostics.h"
#include "kernel/register_block.h"

namespace sim {

class Dwt final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0xE000'1000;
  static constexpr std::uint32_t kSize = 0x60;  // CTRL .. FUNCTION3
  static constexpr std::uint32_t kDemcrAddress = 0xE000'EDFC;

  // Besides DWT_CTRL and DEMCR (the blocks' register values): CYCCNT as the count it held at a
  // cycle of the core, counting on from there while enabled.
  struct ModelState {
    std::uint32_t count = 0;  // CYCCNT at cycle `since`
    std::uint64_t since = 0;
  };

  // `cycles` gives the core's cycle count so far: one slot, the one core this counter belongs to.
  Dwt(Diagnostics& diag, std::function<std::uint64_t()> cycles);
  void reset() override;

  // DEMCR, a register of the debug block beside the SCB, mapped on its own.
  RegisterBlock& demcr() { return demcr_; }

  bool counting() const;
  std::uint32_t cyccnt() const;
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;
  std::uint32_t unmapped_read(std::uint32_t offset, unsigned size) override;
  void unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

 private:
  class Demcr final : public RegisterBlock {
   public:
    Demcr(Dwt& dwt, Diagnostics& diag);
    void reset() override { reset_table(); }
    bool trace_enabled() const;

   protected:
    std::uint32_t read_reg(std::uint32_t offset, const Access&) override { return reg(offset); }
    void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

   private:
    Dwt& dwt_;
  };

  // Folds the cycles counted so far into the stored count, before counting changes.
  void settle();

  std::function<std::uint64_t()> cycles_;
  Demcr demcr_;
  ModelState s_;
};

}  // namespace sim
