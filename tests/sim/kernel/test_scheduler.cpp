// The virtual clock against a plain list of what was scheduled: a long seeded run of schedules
// (some in the past), cancels (some of events long gone, whose slots serve others since), queries
// and runs, with events that schedule and cancel others while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/scheduler.h"

namespace sim {
namespace {

struct Ref {
  Picos when;
  Scheduler::EventId id;
  bool queued;
};

class AgainstAList : public ::testing::Test {
 protected:
  Scheduler clock;
  std::vector<Ref> ref;  // in the order scheduled, which is the order among equal times
  std::size_t ran = 0;
  std::uint64_t state = 2026;

  std::uint64_t draw(std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  }
  // The queued event that must run first (equal times: the one scheduled first), or none.
  std::optional<std::size_t> first(std::optional<std::size_t> except = std::nullopt) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      if (!ref[i].queued || i == except) continue;
      if (!best || ref[i].when < ref[*best].when) best = i;
    }
    return best;
  }
  void schedule(Picos when) {
    const std::size_t label = ref.size();
    const Scheduler::EventId id = clock.at(when, [this, label] {
      ASSERT_EQ(first(), label) << "ran out of order";
      EXPECT_EQ(ref[label].when, clock.now());
      EXPECT_FALSE(clock.pending(ref[label].id)) << "an event is no longer pending while it runs";
      ref[label].queued = false;
      ++ran;
      if (label % 5 == 0) schedule(clock.now());  // at this same instant: runs in this pass, after
      if (label % 11 == 0 && label >= 3) cancel(label - 3);
    });
    EXPECT_NE(id, 0u) << "0 stands for no event in the models";
    ref.push_back({std::max(when, clock.now()), id, true});
  }
  void cancel(std::size_t i) {
    EXPECT_EQ(clock.cancel(ref[i].id), ref[i].queued) << "event " << i;
    ref[i].queued = false;
  }
};

TEST_F(AgainstAList, SchedulesCancelsAndRunsAsAListWould) {
  for (int op = 0; op < 20'000; ++op) {
    const auto k = draw(100);
    if (k < 45) {
      schedule(clock.now() + static_cast<Picos>(draw(120)) - 20);
    } else if (k < 60 && !ref.empty()) {
      cancel(draw(ref.size()));
    } else if (k < 75 && !ref.empty()) {
      const std::size_t i = draw(ref.size());
      EXPECT_EQ(clock.pending(ref[i].id), ref[i].queued);
      EXPECT_EQ(clock.is_next(ref[i].id), first() == i);
      const auto f = first(), g = first(i);
      EXPECT_EQ(clock.next_time(), f ? std::optional<Picos>(ref[*f].when) : std::nullopt);
      EXPECT_EQ(clock.next_time_except(ref[i].id), g ? std::optional<Picos>(ref[*g].when) : std::nullopt);
    } else {
      EXPECT_EQ(clock.run_next(), first().has_value());
    }
    if (HasFatalFailure()) return;
  }
  while (clock.run_next()) {}
  EXPECT_FALSE(first().has_value());
  EXPECT_EQ(clock.ran(), ran);
  EXPECT_GT(ran, 5'000u);
}

// The core passes events inside a block and serves them at its end: each still runs at its own
// time, what it schedules counts from there (a chain of delays does not gather the lateness), one
// for a time already past runs at that event's time, and the clock is back at the core's time.
TEST(ServedLate, EachEventRunsAtItsOwnTime) {
  Scheduler clock;
  std::vector<std::pair<char, Picos>> seen;
  clock.at(100, [&] {
    seen.emplace_back('a', clock.now());
    clock.after(30, [&] {
      seen.emplace_back('b', clock.now());
      clock.at(0, [&] { seen.emplace_back('c', clock.now()); });  // in the past: at b's time
    });
    clock.after(500, [&] { seen.emplace_back('d', clock.now()); });  // beyond the core: not yet
  });
  clock.at(120, [&] { seen.emplace_back('e', clock.now()); });
  clock.advance_to(400);
  clock.run_due();
  const std::vector<std::pair<char, Picos>> served{{'a', 100}, {'e', 120}, {'b', 130}, {'c', 130}};
  EXPECT_EQ(seen, served);
  EXPECT_EQ(clock.now(), 400u);
  EXPECT_EQ(clock.next_time(), std::optional<Picos>(600));
  EXPECT_TRUE(clock.run_next());
  EXPECT_EQ(seen.back(), std::make_pair('d', Picos{600}));
}

// A deadline a long wait after a late start stays at the end of the clock instead of wrapping
// to the start, where it would have passed at once.
TEST(Later, HoldsAtTheEndOfTheClock) {
  constexpr Picos kEnd = ~Picos{0};
  EXPECT_EQ(later(5, 7), 12u);
  EXPECT_EQ(later(kEnd - 3, 3), kEnd);
  EXPECT_EQ(later(kEnd - 3, 4), kEnd);
  EXPECT_EQ(later(9'000'000 * kPicosPerSecond, 10'000'000 * kPicosPerSecond), kEnd);
}

}  // namespace
}  // namespace sim
