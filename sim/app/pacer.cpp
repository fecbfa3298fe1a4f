#include "pacer.h"

#include <algorithm>
#include <thread>

void Pacer::restart(sim::Picos now) {
  started_ = true;
  sim_start_ = now;
  wall_start_ = std::chrono::steady_clock::now();
}

void Pacer::wait(sim::Picos now, const std::atomic<bool>& stop) {
  if (!started_) restart(now);
  const double wall_seconds = sim::to_seconds(now - sim_start_) / factor_;
  const auto until = wall_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(wall_seconds));
  // A signal does not cut a sleep short (the sleep goes on for what is left of it), so the
  // sleep comes in slices short enough for Ctrl-C to feel immediate.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (!stop) {
    const auto now_wall = std::chrono::steady_clock::now();
    if (now_wall >= until) return;
    std::this_thread::sleep_until(std::min(until, now_wall + kSlice));
  }
}
