// --realtime: holds simulated time to the wall clock (FACTOR simulated seconds per wall
// second) by sleeping before each stretch of the run that would get ahead.
#pragma once
#include <atomic>
#include <chrono>

#include "kernel/sim_time.h"

class Pacer {
 public:
  explicit Pacer(double factor) : factor_(factor) {}

  // From here on, simulated `now` matches the wall clock's present (after a pause, for instance).
  void restart(sim::Picos now);
  // Sleeps until the wall clock has caught up with simulated `now`, or until `stop` is raised:
  // a slow factor can ask for a long sleep, and a stop request must not wait for its end.
  void wait(sim::Picos now, const std::atomic<bool>& stop);

 private:
  double factor_;
  bool started_ = false;
  sim::Picos sim_start_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
};
