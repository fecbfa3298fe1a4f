// Timed steps kept as plain entries in a model's state: they run at their time in order, leave
// the list as they run, and a list copied out and back in runs the same after rearm().
#include <gtest/gtest.h>

#include "kernel/due_events.h"

namespace sim::test {
namespace {

struct Model {
  explicit Model(Scheduler& clock) : events(clock, list, [this](const int& v) { ran.push_back(v); }) {}
  std::vector<Due<int>> list;
  std::vector<int> ran;
  DueEvents<int> events;
};

TEST(DueEvents, StepsRunAtTheirTimeInOrderAndLeaveTheList) {
  Scheduler clock;
  Model m(clock);
  m.events.add(30, 3);
  m.events.add(10, 1);
  m.events.add(30, 4);  // the same instant: after the one added first
  ASSERT_EQ(m.list.size(), 3u);
  EXPECT_EQ(m.list[0].at, 30u);
  clock.run_next();
  EXPECT_EQ(clock.now(), 10u);
  EXPECT_EQ(m.ran, (std::vector<int>{1}));
  ASSERT_EQ(m.list.size(), 2u) << "the step that ran left the list";
  EXPECT_EQ(m.list[0].what, 3);
  clock.run_next();
  EXPECT_EQ(m.ran, (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(m.list.empty());
}

TEST(DueEvents, ClearDropsEveryStep) {
  Scheduler clock;
  Model m(clock);
  m.events.add(10, 1);
  m.events.add(20, 2);
  m.events.clear();
  EXPECT_TRUE(m.list.empty());
  EXPECT_FALSE(clock.run_next()) << "nothing left on the scheduler";
  EXPECT_TRUE(m.ran.empty());
}

TEST(DueEvents, ARestoredListRunsAsSavedAfterRearm) {
  Scheduler clock;
  Model m(clock);
  m.events.add(10, 1);
  m.events.add(20, 2);
  const auto saved = m.list;
  clock.run_next();  // 1 runs
  m.events.add(15, 9);
  m.list = saved;  // back to before: 1 and 2 pending, 9 never added
  m.events.rearm();
  while (clock.run_next()) {}
  EXPECT_EQ(m.ran, (std::vector<int>{1, 1, 2}));
  EXPECT_TRUE(m.list.empty());
}

// Destroying the model cancels its events: nothing runs into a model that is gone.
TEST(DueEvents, DestroyedWithItsModelLeavesNothingScheduled) {
  Scheduler clock;
  {
    Model m(clock);
    m.events.add(10, 1);
  }
  EXPECT_FALSE(clock.run_next());
}

}  // namespace
}  // namespace sim::test
