#include "step_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "fleet/fleet.h"

namespace sim {

namespace {
constexpr int kSpins = 2000;
// In a burst, a worker waits this long for the next round before it sleeps: longer than most
// rounds with their synchronisation, and bounded, so that a run that pauses frees the cores.
constexpr auto kBurstSpin = std::chrono::milliseconds(2);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

unsigned host_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A worker spinning through a burst is only worth it while every thread has a core of its own:
// with more threads than cores the spinning ones take the cores the others need.
StepPool::StepPool(unsigned threads) : lanes_(std::max(1u, threads)), own_cores_(threads <= host_cores()) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

StepPool::~StepPool() {
  stop_ = true;
  round_.fetch_add(2);
  round_.notify_all();
  for (auto& t : workers_) t.join();
}

// Task i belongs to lane i mod lanes, so a task's state stays in one core's caches from round to
// round (moving a board between cores every round costs more than the work it does). A lane that
// runs out takes what is left in the others.
// Finished tasks are counted once a call, and a lane seen empty is passed without a write: with
// many threads every write to a shared counter is a cache line taken from another core.
void StepPool::take_tasks(unsigned me) {
  const std::size_t k = lanes_.size();
  std::size_t ran = 0;
  for (std::size_t l = 0; l < k; ++l) {
    const std::size_t first = (me + l) % k;  // the lane's first task
    Lane& lane = lanes_[first];
    for (;;) {
      if (first + lane.next.load(std::memory_order_relaxed) * k >= tasks_) break;
      const std::size_t n = lane.next.fetch_add(1, std::memory_order_relaxed);
      const std::size_t i = first + n * k;
      if (i >= tasks_) break;
      (*fn_)(i);
      ++ran;
    }
  }
  if (ran > 0 && done_.fetch_add(ran) + ran == tasks_) done_.notify_one();
}

// Spins until `done` says so or the time to spin is up (none without cores of our own). Past the
// first spins each poll yields the core, so that on a loaded host a thread with work to do gets it.
template <class Done>
void StepPool::spin_until(Done done) const {
  if (!own_cores_) return;
  for (int spin = 0; spin < kSpins; ++spin) {
    if (done()) return;
    relax();
  }
  if (bursts_.load(std::memory_order_relaxed) == 0) return;
  const auto until = std::chrono::steady_clock::now() + kBurstSpin;
  while (std::chrono::steady_clock::now() < until) {
    for (int spin = 0; spin < 16; ++spin) {
      if (done()) return;
      relax();
    }
    std::this_thread::yield();
  }
}

// A round is open while round_ is even. A worker late for it (descheduled, say) holds nobody up:
// the round ends when its tasks are done, and a worker takes tasks only from the round it saw open.
void StepPool::work(unsigned me) {
  std::uint64_t seen = 0;
  const auto open = [&](std::uint64_t r) { return r != seen && (r & 1) == 0; };
  for (;;) {
    std::uint64_t r = round_.load();
    spin_until([&] { return open(r = round_.load()); });
    while (!open(r)) {
      round_.wait(r);
      r = round_.load();
    }
    seen = r;
    if (stop_) return;
    inside_.fetch_add(1);
    if (round_.load() == r) take_tasks(me);
    inside_.fetch_sub(1);
  }
}

void StepPool::run(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
  if (workers_.empty()) {
    for (std::size_t i = 0; i < tasks; ++i) fn(i);
    return;
  }
  // Closed: no worker enters; wait for those still in the last round's (empty) lanes.
  round_.fetch_add(1);
  while (inside_.load() != 0) relax();
  tasks_ = tasks;
  fn_ = &fn;
  for (Lane& lane : lanes_) lane.next.store(0, std::memory_order_relaxed);
  done_ = 0;
  round_.fetch_add(1);
  round_.notify_all();
  take_tasks(0);
  // The caller waits for the last task like the workers wait for a round.
  std::size_t done = done_.load();
  const auto finished = [&] { return (done = done_.load()) >= tasks; };
  spin_until(finished);
  while (done < tasks) {
    done_.wait(done);
    done = done_.load();
  }
}

}  // namespace sim
