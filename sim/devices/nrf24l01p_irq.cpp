// The IRQ pin and the interrupt flags of STATUS.
#include "devices/nrf24l01p.h"

#include <memory>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

// t_IRQ of the device: 6.0 us at 2 Mbit/s, 8.2 us at 1 Mbit/s (the slower figure at 250 kbit/s).
Picos Nrf24l01p::irq_delay(DataRate r) {
  return r == DataRate::k2Mbps ? 6'000 * kPicosPerNs : 8'200 * kPicosPerNs;
}

void Nrf24l01p::update_irq() {
  const bool asserted = (status_flags_ & ~regs_[CONFIG] & kFlags) != 0;
  const bool level = !asserted;
  if (level == irq_level_) return;
  irq_level_ = level;
  for (auto& fn : irq_listeners_) fn(level);
}

void Nrf24l01p::set_flags(std::uint8_t flags) {
  status_flags_ |= flags & kFlags;
  update_irq();
}

void Nrf24l01p::set_flags_after(std::uint8_t flags, Picos delay) {
  auto holder = std::make_shared<Scheduler::EventId>(0);
  *holder = clock_.after(delay, [this, flags, holder] {
    std::erase(flag_events_, *holder);
    set_flags(flags);
  });
  flag_events_.push_back(*holder);
}

}  // namespace sim
