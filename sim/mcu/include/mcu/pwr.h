// Power control: the core voltage range (VOS) with its settling flag, the backup-domain write
// protection, and the other registers kept as written.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"

namespace sim {

class Pwr final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4000'7000;
  // SR2.VOSF stays set this long after a change of CR1.VOS (regulator settling; datasheet order).
  static constexpr Picos kVosSettle = 20 * kPicosPerUs;

  Pwr(Scheduler& sched, Diagnostics& diag);
  void reset() override;

  unsigned vos_range() const;    // 1 or 2
  bool backup_writable() const;  // CR1.DBP
  // Emitted when CR1.VOS changes.
  Signal<> vos_changed;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 public:
  // Besides the registers (values()): SR2.VOSF and when the regulator settles.
  struct ModelState {
    bool vosf = false;
    std::optional<Picos> vos_due;  // VOSF clears then
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  void vos_settled() {
    s_.vosf = false;
    s_.vos_due.reset();
  }

  Scheduler& sched_;
  ModelState s_;
  Scheduler::EventId vos_event_ = 0;
};

}  // namespace sim
