// The pool that runs a fleet's rounds: every task once a round, whatever the threads and however
// the tasks fall on them (which thread runs a task is a matter of speed only, shown by the fleet
// benchmark).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "case_name.h"
#include "step_pool.h"

namespace sim {
namespace {

struct PoolCase {
  unsigned threads;
  std::size_t tasks;
  bool burst = false;  // the rounds inside a burst (workers spin between them while they have cores)
};

void PrintTo(const PoolCase& c, std::ostream* os) {
  *os << c.threads << " threads " << c.tasks << " tasks" << (c.burst ? " in a burst" : "");
}

class StepPoolRuns : public ::testing::TestWithParam<PoolCase> {};

TEST_P(StepPoolRuns, EveryTaskOnceARound) {
  const auto [threads, tasks, burst] = GetParam();
  StepPool pool(threads);
  std::optional<StepPool::Burst> rounds;
  if (burst) rounds.emplace(pool);
  std::vector<std::atomic<int>> done(tasks);
  for (int round = 1; round <= 50; ++round) {
    // Uneven work, so that lanes run out at different times and take from the others.
    pool.run(tasks, [&](std::size_t i) {
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      done[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < tasks; ++i) ASSERT_EQ(done[i].load(), round) << "task " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StepPoolRuns,
                         ::testing::Values(PoolCase{1, 5}, PoolCase{3, 0}, PoolCase{3, 2}, PoolCase{3, 3},
                                           PoolCase{4, 101}, PoolCase{8, 9}, PoolCase{3, 2, true},
                                           PoolCase{4, 101, true},
                                           // more threads than any test machine has cores: no spinning
                                           PoolCase{64, 70}, PoolCase{64, 70, true}),
                         test_names::ByPrint{});

}  // namespace
}  // namespace sim
