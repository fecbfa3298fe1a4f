// Runs the same step for many independent tasks across host threads, the caller's included, and
// returns when all are done. Made for many short rounds: idle workers spin a little before they
// sleep, so a round costs microseconds, not a wake-up of every thread. Between the rounds of a
// burst (see Burst) they spin longer, when each thread has a core of its own.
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

  // While one is alive, rounds follow each other closely (a fleet's run): a wake-up from sleep
  // would cost more than most rounds.
  class Burst {
   public:
    explicit Burst(StepPool& pool) : pool_(pool) { pool_.bursts_.fetch_add(1); }
    ~Burst() { pool_.bursts_.fetch_sub(1); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    StepPool& pool_;
  };

 private:
  void work(unsigned me);
  void take_tasks(unsigned me);
  template <class Done>
  void spin_until(Done done) const;

  struct alignas(64) Lane {
    std::atomic<std::size_t> next{0};  // how many of the lane's tasks are taken
  };
  std::vector<Lane> lanes_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> round_{0};  // even: open for taking; odd: being set up
  std::atomic<std::size_t> done_{0};     // tasks of the round finished
  std::atomic<unsigned> inside_{0};      // workers taking tasks
  std::atomic<bool> stop_{false};
  std::atomic<int> bursts_{0};
  bool own_cores_ = false;
  std::size_t tasks_ = 0;
  const std::function<void(std::size_t)>* fn_ = nullptr;
};

}  // namespace sim
