// The IRQ pin and the interrupt flags of STATUS.
#include "devices/nrf24l01p.h"

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

// t_IRQ of the device: 6.0 us at 2 Mbit/s, 8.2 us at 1 Mbit/s (the slower figure at 250 kbit/s).
Picos Nrf24l01p::irq_delay(DataRate r) { return r == DataRate::k2Mbps ? 6'000 * kPicosPerNs : 8'200 * kPicosPerNs; }

void Nrf24l01p::update_irq() {
  const bool asserted = (flags() & ~regs_.reg<Config>() & kFlags) != 0;
  const bool level = !asserted;
  if (level == s_.irq_level) return;
  s_.irq_level = level;
  irq_changed(level);
}

void Nrf24l01p::set_flags(std::uint8_t flags) {
  regs_.reg<Status>() |= flags & kFlags;
  update_irq();
}

void Nrf24l01p::set_flags_after(std::uint8_t flags, Picos delay) { flag_events_.add(clock_.now() + delay, flags); }

}  // namespace sim
