#include "step_pool.h"

#include <sched.h>

#include <chrono>

namespace sim {

namespace {
constexpr int kSpins = 2000;
// In a burst, a worker waits this long for the next round before it sleeps: longer than most
// rounds with their synchronisation, and bounded, so that a run that pauses frees the cores.
constexpr auto kBurstSpin = std::chrono::milliseconds(2);

// The cores this process may run on.
unsigned cores_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

// A worker spinning through a burst is only worth it while every thread has a core of its own:
// with more threads than cores the spinning ones take the cores the others need.
StepPool::StepPool(unsigned threads) : lanes_(std::max(1u, threads)), own_cores_(threads <= cores_available()) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

StepPool::~StepPool() {
  stop_ = true;
  round_.fetch_add(1);
  round_.notify_all();
  for (auto& t : workers_) t.join();
}

// Task i belongs to lane i mod lanes, so a task's state stays in one core's caches from round to
// round (moving a board between cores every round costs more than the work it does). A lane that
// runs out takes what is left in the others.
void StepPool::take_tasks(unsigned me) {
  const std::size_t k = lanes_.size();
  for (std::size_t l = 0; l < k; ++l) {
    const std::size_t first = (me + l) % k;  // the lane's first task
    Lane& lane = lanes_[first];
    for (;;) {
      const std::size_t n = lane.next.fetch_add(1, std::memory_order_relaxed);
      const std::size_t i = first + n * k;
      if (i >= tasks_) break;
      (*fn_)(i);
    }
  }
}

// Spins until `done` says so or the time to spin is up (none without cores of our own).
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
    for (int spin = 0; spin < 64; ++spin) {
      if (done()) return;
      relax();
    }
  }
}

void StepPool::work(unsigned me) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t r = round_.load();
    spin_until([&] { return (r = round_.load()) != seen; });
    while (r == seen) {
      round_.wait(seen);
      r = round_.load();
    }
    seen = r;
    if (stop_) return;
    take_tasks(me);
    if (idle_.fetch_add(1) + 1 == workers_.size()) idle_.notify_one();
  }
}

void StepPool::run(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
  if (workers_.empty()) {
    for (std::size_t i = 0; i < tasks; ++i) fn(i);
    return;
  }
  tasks_ = tasks;
  fn_ = &fn;
  for (Lane& lane : lanes_) lane.next.store(0, std::memory_order_relaxed);
  idle_ = 0;
  round_.fetch_add(1);
  round_.notify_all();
  take_tasks(0);
  // The caller waits for the last worker like the workers wait for a round.
  std::size_t done = idle_.load();
  const auto finished = [&] { return (done = idle_.load()) >= workers_.size(); };
  spin_until(finished);
  while (done < workers_.size()) {
    idle_.wait(done);
    done = idle_.load();
  }
}

}  // namespace sim
