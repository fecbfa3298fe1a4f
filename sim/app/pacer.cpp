/*
 * Turns simulated time into a wall-clock deadline measured from one fixed start, so inexact sleeps
 * do not add up from step to step.
 */
#include "pacer.h"

#include <thread>

void Pacer::restart(sim::Picos now) {
  started_ = true;
  sim_start_ = now;
  wall_start_ = std::chrono::steady_clock::now();
}

void Pacer::wait(sim::Picos now) {
  if (!started_) restart(now);
  // With a factor of 2, 10 simulated seconds are due 5 s after the start.
  const double wall_seconds = sim::to_seconds(now - sim_start_) / factor_;
  // A deadline already past returns at once, so a slow run is not held back further.
  std::this_thread::sleep_until(wall_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(wall_seconds)));
}
