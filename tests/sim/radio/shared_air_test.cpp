// One air shared by radios on separate clocks, each with its own copy of the air: packets handed
// over (inject, complete at the end, abort) and the radio's earliest possible transmission.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "esb_bench.h"

namespace radio_test {
namespace {

// Two copies of the air, each on its own clock, kept in step 5 us at a time with what each sent
// handed to the other: the fleet's exchange in miniature.
struct TwoAirs : ::testing::Test {
  sim::Scheduler clock_a, clock_b;
  sim::Diagnostics diag_a{clock_a}, diag_b{clock_b};
  sim::Air air_a{clock_a}, air_b{clock_b};
  Radio ptx{clock_a, diag_a, air_a, "ptx"};
  Radio prx{clock_b, diag_b, air_b, "prx"};
  std::vector<sim::AirEvent> from_a, from_b;
  std::vector<RxOutcome> at_prx;

  void SetUp() override {
    air_a.transmitted.connect_forever([this](sim::Air::TxId, const sim::AirEvent& e) { from_a.push_back(e); });
    air_b.transmitted.connect_forever([this](sim::Air::TxId, const sim::AirEvent& e) { from_b.push_back(e); });
    air_b.packet_ended.connect_forever([this](const sim::AirEvent& e) {
      for (const auto& r : e.receivers)
        if (r.receiver == "prx") at_prx.push_back(r.outcome);
    });
    ptx.chip.set_air_timed(true);
    prx.chip.set_air_timed(true);
    configure(ptx.spi, Link{}, false);
    configure(prx.spi, Link{}, true);
    prx.chip.set_ce(true);
    step_for(ms(2));
  }
  void hand(std::vector<sim::AirEvent>& out, sim::Air& to, sim::Scheduler& clock) {
    for (auto& e : out) {
      const auto id = to.inject(e);
      clock.at(e.end, [&to, id] { to.complete(id); });
    }
    out.clear();
  }
  void step_for(Picos d) {
    const Picos end = clock_a.now() + d;
    while (clock_a.now() < end) {
      const Picos next = clock_a.now() + us(5);
      run_for(clock_a, next - clock_a.now());
      run_for(clock_b, next - clock_b.now());
      hand(from_a, air_b, clock_b);
      hand(from_b, air_a, clock_a);
    }
  }
  sim::AirEvent remote(Picos start, const std::vector<std::uint8_t>& payload) {
    sim::AirEvent e;
    e.sender = "elsewhere";
    e.start = start;
    e.packet.tuning = sim::RadioTuning{85, sim::DataRate::k2Mbps, 5, 2};
    e.packet.address = {0x55, 0x55, 0x55, 0x55, 0x55};
    e.packet.payload = payload;
    e.end = start + sim::air_time(e.packet.tuning, payload.size());
    return e;
  }
};

TEST_F(TwoAirs, PacketAndItsAcknowledgementCrossBetweenClocks) {
  ptx.spi.payload(cmd::W_TX_PAYLOAD, kReading);
  ptx.chip.set_ce(true);
  step_for(us(600));
  ASSERT_EQ(at_prx.size(), 1u);
  EXPECT_EQ(at_prx[0], RxOutcome::Stored);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
  EXPECT_TRUE(ptx.chip.reg(reg::STATUS) & 0x20) << "TX_DS: the acknowledgement from the other clock arrived";
}

struct RemoteCase {
  const char* name;
  double second_start_us;  // after the first's start; the first lasts 68.5 us
  bool aborted;
  std::vector<RxOutcome> outcomes;  // at the receiver, in order
};

class TwoAirsRemote : public TwoAirs, public ::testing::WithParamInterface<RemoteCase> {};

// Packets from elsewhere, injected as they would come from a synchronisation point: they collide
// when their times overlap, in whichever order they come in, and an aborted one is lost.
TEST_P(TwoAirsRemote, OverlapAndAbort) {
  const auto& c = GetParam();
  const Picos t0 = clock_b.now() + us(20);
  auto first = remote(t0, kReading);
  auto second = remote(t0 + static_cast<Picos>(c.second_start_us * 1e6), {'x', '1', '2', '3', '4', '5', '6', '7'});
  // The later one comes in first: the test is on both ends of both packets.
  const auto id2 = air_b.inject(second);
  const auto id1 = air_b.inject(first);
  if (c.aborted) air_b.abort(id2);
  clock_b.at(first.end, [&, id1] { air_b.complete(id1); });
  clock_b.at(second.end, [&, id2] { air_b.complete(id2); });
  run_for(clock_b, us(400));
  EXPECT_EQ(at_prx, c.outcomes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoAirsRemote,
    ::testing::Values(RemoteCase{"Overlapping", 30.0, false, {RxOutcome::Collided, RxOutcome::Collided}},
                      // The first gets through; the receiver is then turned round to acknowledge it.
                      RemoteCase{"TouchingEnds", 68.5, false, {RxOutcome::Stored}},
                      RemoteCase{"AbortedStillCollides", 30.0, true, {RxOutcome::Collided, RxOutcome::Lost}}),
    [](const auto& info) { return std::string(info.param.name); });

// An air whose board lags holds many packets at once, handed over in bursts and not in the order
// they start: each must be marked collided exactly when it overlaps another on its channel,
// as a test of every pair says.
TEST(LaggingAir, CollisionsAreThoseOfEveryPair) {
  sim::Scheduler clock;
  sim::Air air{clock};
  struct Sent {
    sim::AirEvent event;
    sim::Air::TxId id = 0;
  };
  std::vector<Sent> sent;
  std::uint64_t state = 7;
  const auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  const auto packet = [&](Picos start, std::size_t payload) {
    sim::AirEvent e;
    e.sender = "elsewhere";
    e.start = start;
    e.packet.tuning = sim::RadioTuning{static_cast<std::uint8_t>(next(4) == 0 ? 40 : 85), sim::DataRate::k2Mbps, 5, 2};
    e.packet.address = {0x55, 0x55, 0x55, 0x55, 0x55};
    e.packet.payload.assign(payload, 0x20);
    e.end = e.start + sim::air_time(e.packet.tuning, payload);
    sent.push_back({e, 0});
  };
  // Packets of 36.5 to 164.5 us about as dense as they are long (chains of partial overlaps, long
  // ones over several short ones), and bursts of acknowledgements that all overlap, on two channels.
  for (int i = 0; i < 300; ++i) packet(us(next(20'000)), next(33));
  for (int burst = 0; burst < 5; ++burst) {
    const Picos at = us(next(20'000));
    for (int k = 0; k < 40; ++k) packet(at + us(next(5)), 0);
  }
  // Handed over in start order, but out of order within each batch of 17.
  std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.event.start < b.event.start; });
  for (std::size_t i = 0; i < sent.size(); i += 17) {
    const std::size_t end = std::min(sent.size(), i + 17);
    for (std::size_t k = end; k-- > i + 1;) std::swap(sent[k], sent[i + next(k - i + 1)]);
    for (std::size_t k = i; k < end; ++k) sent[k].id = air.inject(sent[k].event);
  }
  std::map<sim::Air::TxId, bool> collided;
  air.packet_ended.connect_forever([&](const sim::AirEvent& e) {
    for (const auto& s : sent)
      if (s.event.start == e.start && s.event.end == e.end && s.event.packet.tuning == e.packet.tuning)
        collided[s.id] = e.collided;
  });
  for (const auto& s : sent) clock.at(s.event.end, [&air, id = s.id] { air.complete(id); });
  run_for(clock, ms(25));

  std::size_t marked = 0;
  for (const auto& a : sent) {
    bool overlaps = false;
    for (const auto& b : sent) {
      overlaps |= &a != &b && a.event.packet.tuning.channel == b.event.packet.tuning.channel &&
                  a.event.start < b.event.end && b.event.start < a.event.end;
    }
    ASSERT_TRUE(collided.count(a.id)) << "packet " << a.id << " never ended";
    EXPECT_EQ(collided[a.id], overlaps) << "packet " << a.id << " from " << a.event.start;
    marked += overlaps;
  }
  EXPECT_GT(marked, 200u);
  EXPECT_LT(marked, sent.size()) << "some packets must get through for the test to mean anything";
}

TEST_F(TwoAirs, EarliestTransmissionFollowsTheRadiosTiming) {
  EXPECT_EQ(ptx.chip.earliest_transmission(), clock_a.now() + sim::Nrf24l01p::kTstby2a) << "standby-I";
  ptx.spi.payload(cmd::W_TX_PAYLOAD, kReading);
  const Picos ce = clock_a.now();
  ptx.chip.set_ce(true);
  run_for(clock_a, us(50));
  EXPECT_EQ(ptx.chip.state(), sim::Nrf24l01p::State::TxSettling);
  EXPECT_EQ(ptx.chip.earliest_transmission(), ce + sim::Nrf24l01p::kTstby2a) << "settling: when it ends";
  run_for(clock_a, us(100));
  ASSERT_EQ(ptx.chip.state(), sim::Nrf24l01p::State::Tx);
  ASSERT_EQ(from_a.size(), 1u);
  EXPECT_EQ(from_a[0].start, ce + sim::Nrf24l01p::kTstby2a) << "sent when its timer was due";
  EXPECT_EQ(ptx.chip.earliest_transmission(), from_a[0].end) << "on the air: a next one may follow at once";
}

}  // namespace
}  // namespace radio_test
