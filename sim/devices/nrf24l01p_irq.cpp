// The IRQ pin and the interrupt flags of STATUS.
#include "devices/nrf24l01p.h"

#include <algorithm>
#include <memory>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

// t_IRQ of the device: 6.0 us at 2 Mbit/s, 8.2 us at 1 Mbit/s (the slower figure at 250 kbit/s).
Picos Nrf24l01p::irq_delay(DataRate r) {
  return r == DataRate::k2Mbps ? 6'000 * kPicosPerNs : 8'200 * kPicosPerNs;
}

void Nrf24l01p::update_irq() {
  const bool asserted = (flags() & ~regs_.reg<Config>() & kFlags) != 0;
  const bool level = !asserted;
  if (level == s_.irq_level) return;
  s_.irq_level = level;
  for (auto& fn : irq_listeners_) fn(level);
}

void Nrf24l01p::set_flags(std::uint8_t flags) {
  regs_.reg<Status>() |= flags & kFlags;
  update_irq();
}

void Nrf24l01p::set_flags_after(std::uint8_t flags, Picos delay) {
  s_.flags_due.push_back({clock_.now() + delay, flags});
  auto holder = std::make_shared<Scheduler::EventId>(0);
  *holder = clock_.after(delay, [this, holder] { flags_due_now(*holder); });
  flag_events_.push_back(*holder);
}

void Nrf24l01p::flags_due_now(Scheduler::EventId id) {
  const auto it = std::find(flag_events_.begin(), flag_events_.end(), id);
  if (it == flag_events_.end()) return;
  const auto i = static_cast<std::size_t>(it - flag_events_.begin());
  const std::uint8_t flags = s_.flags_due[i].flags;
  flag_events_.erase(it);
  s_.flags_due.erase(s_.flags_due.begin() + static_cast<std::ptrdiff_t>(i));
  set_flags(flags);
}

void Nrf24l01p::cancel_flag_events() {
  for (auto id : flag_events_) clock_.cancel(id);
  flag_events_.clear();
  s_.flags_due.clear();
}

}  // namespace sim
