#include "step_pool.h"

namespace sim {

namespace {
constexpr int kSpins = 2000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

StepPool::StepPool(unsigned threads) : lanes_(std::max(1u, threads)) {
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
    Lane& lane = lanes_[(me + l) % k];
    const std::size_t first = (me + l) % k;
    for (;;) {
      const std::size_t n = lane.next.fetch_add(1, std::memory_order_relaxed);
      const std::size_t i = first + n * k;
      if (i >= tasks_) break;
      (*fn_)(i);
    }
  }
}

void StepPool::work(unsigned me) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t r = round_.load();
    for (int spin = 0; r == seen && spin < kSpins; ++spin) {
      relax();
      r = round_.load();
    }
    while (r == seen) {
      round_.wait(seen);
      r = round_.load();
    }
    seen = r;
    if (stop_) return;
    take_tasks(me);
    idle_.fetch_add(1);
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
  while (idle_.load() < workers_.size()) relax();
}

}  // namespace sim
