// Runs the same step for many independent tasks across host threads, the caller's included, and
// returns when all are done. Made for many short rounds: idle workers spin a little before they
// sleep, so a round costs microseconds, not a wake-up of every thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace sim {

class StepPool {
 public:
  explicit StepPool(unsigned threads);
  ~StepPool();
  StepPool(const StepPool&) = delete;
  StepPool& operator=(const StepPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
  void run(std::size_t tasks, const std::function<void(std::size_t)>& fn);

 private:
  void work(unsigned me);
  void take_tasks(unsigned me);

  struct alignas(64) Lane {
    std::atomic<std::size_t> next{0};  // how many of the lane's tasks are taken
  };
  std::vector<Lane> lanes_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::size_t> idle_{0};
  std::atomic<bool> stop_{false};
  std::size_t tasks_ = 0;
  const std::function<void(std::size_t)>* fn_ = nullptr;
};

}  // namespace sim
