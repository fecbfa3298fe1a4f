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

StepPool::StepPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

StepPool::~StepPool() {
  stop_ = true;
  round_.fetch_add(1);
  round_.notify_all();
  for (auto& t : workers_) t.join();
}

void StepPool::take_tasks() {
  for (;;) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= tasks_) return;
    (*fn_)(i);
  }
}

void StepPool::work() {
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
    take_tasks();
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
  next_ = 0;
  idle_ = 0;
  round_.fetch_add(1);
  round_.notify_all();
  take_tasks();
  while (idle_.load() < workers_.size()) relax();
}

}  // namespace sim
