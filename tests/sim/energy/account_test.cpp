// The account integrates piecewise-constant currents exactly, per state and for the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "energy/account.h"

namespace sim::energy {
namespace {

// Checks an energy account that charges each component's current to the state it is in, and the
// summed current to the whole node. Tests move a scheduler's clock and then change a state, so the
// time just passed belongs to the state being left. Charges are in picoamps times picoseconds and
// are compared for equality, with no tolerance. Further tests cover a refused negative current,
// the listeners for current changes, and a component that joins late.
constexpr PicoAmps kMa = kPicoAmpsPerMilliAmp, kUa = kPicoAmpsPerMicroAmp;

// One state change. The time is absolute, and steps must be listed in time order because the test
// advances the clock to each in turn.
struct Step {
  Picos at;
  std::size_t component;
  const char* state;
  PicoAmps current;
};
// What one state of one component must have gathered by the end. A case may list a few of the
// states, since the total below also covers those left out.
struct Expect {
  std::size_t component;
  const char* state;
  Picos time;
  Charge charge;  // pA·ps, worked out by hand
};
struct AccountCase {
  const char* name;
  std::vector<Step> steps;
  Picos end;
  std::vector<Expect> expect;
  // Charge of both components together, including a component that the expectations do not
  // mention.
  Charge total;
};

class AccountCases : public ::testing::TestWithParam<AccountCase> {};

TEST_P(AccountCases, ChargePerStateAndTotalAreExactAndTimesAddUpToTheRun) {
  const AccountCase& c = GetParam();
  Scheduler clock;
  EnergyAccount account(clock);
  const auto core = account.add_component("core", "run", 8 * kMa);
  const auto radio = account.add_component("radio", "power down", 900 * kPicoAmpsPerNanoAmp);
  // The cases name components by the literal indexes 0 and 1, so the test stops here if the
  // account numbers them otherwise.
  ASSERT_EQ(core, 0u);
  ASSERT_EQ(radio, 1u);
  for (const Step& s : c.steps) {
    // Time moves before the state changes. In the opposite order the interval up to this step
    // would be charged to the new state.
    clock.advance_to(s.at);
    account.set_state(s.component, s.state, s.current);
  }
  // No state change follows this, so the totals must include the stretch since the last step, in
  // which each state is still open.
  clock.advance_to(c.end);

  const auto totals = account.totals();
  ASSERT_EQ(totals.size(), 2u);
  Charge sum = 0;
  for (const auto& comp : totals) {
    Picos time = 0;
    for (const auto& s : comp.states) {
      time += s.time;
      sum += s.charge;
    }
    EXPECT_EQ(time, c.end) << comp.name << ": time in its states is the whole run";
  }
  // The sum over states and the account's own total are each compared with the value worked out by
  // hand, so an error in one cannot be hidden by the same error in the other.
  EXPECT_EQ(sum, c.total);
  EXPECT_EQ(account.total_charge(), c.total) << "the node's own integral agrees with the states' sum";
  EXPECT_EQ(account.elapsed(), c.end);
  for (const Expect& e : c.expect) {
    const auto& states = totals[e.component].states;
    const auto it = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.state == e.state; });
    // Stops the test here, because the iterator is dereferenced next.
    ASSERT_NE(it, states.end()) << e.state;
    EXPECT_EQ(it->time, e.time) << e.state;
    EXPECT_EQ(it->charge, e.charge) << e.state;
  }
}

// Building a Charge first makes the product use that type: 8e9 x 1e12 = 8e21 would overflow 64
// bits. The second total also holds the radio's idle current, 4e9 + 1.12e9 + 9e5 = 5,120,900,000
// pA over one second. In the third case the radio leaves "power down" at time 0, yet that state
// must still be listed, with zero time and zero charge.
INSTANTIATE_TEST_SUITE_P(Runs, AccountCases,
                         ::testing::Values(
                             // 8 mA for 1 s = 8e9 pA x 1e12 ps; 0.9 uA for 1 s = 9e5 x 1e12.
                             AccountCase{"NothingChanges",
                                         {},
                                         kPicosPerSecond,
                                         {{0, "run", kPicosPerSecond, Charge{8'000'000'000} * 1'000'000'000'000},
                                          {1, "power down", kPicosPerSecond, Charge{900'000} * 1'000'000'000'000}},
                                         Charge{8'000'900'000} * 1'000'000'000'000},
                             // Core: run 0.25 s, sleep (2.24 mA) 0.5 s, run 0.25 s again; the two runs add up.
                             AccountCase{
                                 "StateEnteredTwiceAddsUp",
                                 {{250 * kPicosPerMs, 0, "sleep", 2'240 * kUa}, {750 * kPicosPerMs, 0, "run", 8 * kMa}},
                                 kPicosPerSecond,
                                 {{0, "run", 500 * kPicosPerMs, Charge{4'000'000'000} * 1'000'000'000'000},
                                  {0, "sleep", 500 * kPicosPerMs, Charge{1'120'000'000} * 1'000'000'000'000}},
                                 Charge{5'120'900'000} * 1'000'000'000'000},
                             // Radio: 130 us settling at 8 mA then 1 us TX at 11.3 mA, then standby-I to 1 ms.
                             // settling 8e9 x 1.3e8 = 1.04e18; TX 1.13e10 x 1e6 = 1.13e16; standby 2.6e7 x 8.69e8.
                             AccountCase{"ShortPhasesToThePicosecond",
                                         {{0, 1, "TX settling", 8 * kMa},
                                          {130 * kPicosPerUs, 1, "TX", 11'300 * kUa},
                                          {131 * kPicosPerUs, 1, "standby-I", 26 * kUa}},
                                         kPicosPerMs,
                                         {{1, "TX settling", 130 * kPicosPerUs, Charge{1'040'000'000'000'000'000}},
                                          {1, "TX", kPicosPerUs, Charge{11'300'000'000'000'000}},
                                          {1, "standby-I", 869 * kPicosPerUs, Charge{22'594'000'000'000'000}},
                                          {1, "power down", 0, 0}},
                                         // core 8e9 x 1e9 = 8e18
                                         Charge{8'000'000'000'000'000'000} + 1'040'000'000'000'000'000 +
                                             11'300'000'000'000'000 + 22'594'000'000'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Account, ANegativeCurrentIsRefusedAndCountsAsZero) {
  Scheduler clock;
  EnergyAccount account(clock);
  const auto c = account.add_component("x", "on", 1 * kMa);
  clock.advance_to(kPicosPerMs);
  // The change is counted as refused and the current becomes 0 from here; it does not stay at 1
  // mA. The total is therefore the first millisecond alone, 1e9 pA x 1e9 ps.
  account.set_state(c, "backwards", -5 * kMa);
  clock.advance_to(2 * kPicosPerMs);
  EXPECT_EQ(account.refused(), 1u);
  EXPECT_EQ(account.current(), 0);
  EXPECT_EQ(account.total_charge(), Charge{1'000'000'000} * 1'000'000'000);
}

TEST(Account, ListenersHearEveryChangeOfTheNodeCurrentAndOnlyThose) {
  Scheduler clock;
  EnergyAccount account(clock);
  std::vector<std::pair<Picos, PicoAmps>> heard;
  // Connected before the components are added, since adding one changes the node current and is
  // itself heard.
  account.current_changed.connect_forever([&](Picos t, PicoAmps i) { heard.emplace_back(t, i); });
  const auto a = account.add_component("a", "on", 2 * kMa);
  const auto b = account.add_component("b", "on", 3 * kMa);
  clock.advance_to(5);
  account.set_state(a, "other state, same current", 2 * kMa);
  clock.advance_to(7);
  account.set_state(b, "off", 0);
  // Listeners get the sum for the node, not the component's own current: 2 mA, then 2 + 3 = 5 mA,
  // then 2 mA once b is off. The change at 5 ps kept the same current and is absent.
  const std::vector<std::pair<Picos, PicoAmps>> want = {{0, 2 * kMa}, {0, 5 * kMa}, {7, 2 * kMa}};
  EXPECT_EQ(heard, want);
}

// The clock already stands at 1 s when the account is built, and elapsed time runs from there: 3 -
// 1 = 2 s. The component joins at 2 s, so its state has 1 s and a charge of 1e9 pA x 1e12 ps.
TEST(Account, AComponentAddedLateCountsFromWhenItWasAdded) {
  Scheduler clock;
  clock.advance_to(kPicosPerSecond);
  EnergyAccount account(clock);
  clock.advance_to(2 * kPicosPerSecond);
  const auto c = account.add_component("late", "on", 1 * kMa);
  clock.advance_to(3 * kPicosPerSecond);
  EXPECT_EQ(account.elapsed(), 2 * kPicosPerSecond);
  EXPECT_EQ(account.totals()[c].states[0].time, kPicosPerSecond);
  EXPECT_EQ(account.total_charge(), Charge{1'000'000'000} * 1'000'000'000'000);
}

}  // namespace
}  // namespace sim::energy
