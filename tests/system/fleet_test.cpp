// The fleet: the real image on several simulated nodes sharing one air with one base station.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "fleet/fleet_file.h"

namespace sim {
namespace {

// Start times of every "Temperature" line of a node: one a pass of its loop.
std::vector<Picos> pass_times(Board& b) {
  std::vector<Picos> t;
  for (const auto& l : b.console_lines())
    if (l.text.rfind("Temperature", 0) == 0) t.push_back(l.time);
  return t;
}

FleetConfig config_of(std::vector<FleetNodeRequest> nodes, unsigned threads = 1) {
  FleetConfig c;
  c.image = FIRMWARE_ELF;
  c.nodes = std::move(nodes);
  c.threads = threads;
  return c;
}

FleetNodeRequest node_at(double boot_s, std::int32_t ppm) {
  FleetNodeRequest s;
  s.boot_delay = static_cast<Picos>(std::llround(boot_s * 1e6)) * kPicosPerUs;
  s.msi_error_ppm = ppm;
  return s;
}

std::unique_ptr<Fleet> run(FleetConfig c, double seconds) {
  auto f = std::make_unique<Fleet>(std::move(c));
  std::string error;
  EXPECT_TRUE(f->load(&error)) << error;
  f->run_until(static_cast<Picos>(seconds * double(kPicosPerSecond)));
  return f;
}

// A node's whole MCU runs from its MSI: its loop is shorter by the clock's error, to within the
// radio's own (undrifted) microseconds.
TEST(Fleet, ClockErrorScalesTheLoopPeriod) {
  const std::vector<std::int32_t> ppms = {0, -5000, 5000, 30000};
  std::vector<FleetNodeRequest> nodes;
  for (std::size_t i = 0; i < ppms.size(); ++i) nodes.push_back(node_at(0.2 * double(i), ppms[i]));
  auto fleet = run(config_of(nodes), 7.0);
  std::vector<double> period;
  for (std::size_t i = 0; i < ppms.size(); ++i) {
    const auto t = pass_times(fleet->node(i));
    ASSERT_GE(t.size(), 5u) << "node " << i;
    period.push_back(double(t.back() - t[1]) / double(t.size() - 2));
  }
  for (std::size_t i = 1; i < ppms.size(); ++i) {
    const double expected = period[0] / (1.0 + double(ppms[i]) * 1e-6);
    EXPECT_NEAR(period[i], expected, 5.0 * double(kPicosPerUs)) << "ppm " << ppms[i];
  }
  EXPECT_GT(period[1] - period[2], 9.0 * double(kPicosPerMs));  // -0.5 % against +0.5 %: about 10 ms a pass
}

// A node whose fast clock pushes SCK past the radio's 10 MHz warns with every byte: the first
// few are reported, and the end-of-run summary says how many more there were, for that node
// only, through the fleet's reports like the rest.
TEST(Fleet, RepeatedWarningsAreSummedUpPerNodeAtTheEnd) {
  auto fleet = run(config_of({node_at(0.0, 0), node_at(0.3, 5000)}), 1.0);
  std::vector<std::pair<unsigned, std::string>> infos;
  auto c = fleet->report_made.connect([&](unsigned node, const Report& r) {
    if (r.category == sim::Category::Info) infos.push_back({node, r.message});
  });
  fleet->report_repeats();
  const std::size_t counted = fleet->node(1).diagnostics().counted_only("node 1");
  ASSERT_GT(counted, 0u) << "the fast node warned more often than it reported";
  ASSERT_EQ(infos.size(), 1u) << "one summary, for the fast node alone";
  EXPECT_EQ(infos[0].first, 1u);
  EXPECT_EQ(infos[0].second, sim::strprintf("%zu further warnings were not reported one by one", counted));
}

// A node powered later runs the same passes, later by its boot delay (alone with the base
// station: two nodes would hear each other).
TEST(Fleet, BootDelayShiftsTheNodesTimeline) {
  auto at_zero = run(config_of({node_at(0.0, 0)}), 4.0);
  auto delayed = run(config_of({node_at(0.3137, 0)}), 4.0);
  const auto first = pass_times(at_zero->node(0));
  const auto later = pass_times(delayed->node(0));
  ASSERT_GE(later.size(), 3u);
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_NEAR(double(later[i] - first[i]), 0.3137 * double(kPicosPerSecond), double(kPicosPerUs)) << "pass " << i;
  }
}

struct OverlapCase {
  const char* name;
  double offset_s;  // of the second node's boot
  bool collide;
};

// Two nodes on the same clock send at a fixed offset: packets that overlap on the air (offset
// under the 68.5 us of a data packet) are lost at the base station, every one; apart, none is.
class FleetOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(FleetOverlap, PacketsOverlapOrNot) {
  const auto& c = GetParam();
  auto fleet = run(config_of({node_at(0.1, 0), node_at(0.1 + c.offset_s, 0)}), 5.0);
  const auto& s = fleet->stats();
  for (unsigned i = 0; i < 2; ++i) {
    const auto& n = s.nodes()[i];
    ASSERT_GE(n.sent, 4u);
    if (c.collide) {
      EXPECT_EQ(n.collided, n.sent) << "node " << i;
      EXPECT_EQ(n.delivered, 0u);
    } else {
      EXPECT_EQ(n.collided, 0u) << "node " << i;
      EXPECT_EQ(n.delivered, n.sent);
    }
  }
  EXPECT_EQ(fleet->base_station()->packets().size(), s.total().delivered);
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetOverlap,
                         ::testing::Values(OverlapCase{"SameInstant", 0.0, true},
                                           OverlapCase{"Within50us", 50e-6, true},
                                           OverlapCase{"TenMsApart", 0.010, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A base station that does not acknowledge keeps listening and so hears the nodes acknowledging
// each other: empty packets, which it flushes; every data packet still gets through.
TEST(Fleet, BaseStationWithoutAcknowledgementsTakesEveryPacket) {
  FleetConfig c = config_of({node_at(0.1, 0), node_at(0.4, 0)});
  c.acknowledge = false;
  auto fleet = run(c, 3.0);
  const auto t = fleet->stats().total();
  EXPECT_GE(t.sent, 5u);
  EXPECT_EQ(t.delivered, t.sent);
  EXPECT_EQ(fleet->base_station()->packets().size(), t.sent);
  for (const auto& p : fleet->base_station()->packets()) EXPECT_EQ(p.payload.size(), 8u);
}

// Alone with the base station, a node has every packet acknowledged in time: what it sends
// reaches the base station, and the acknowledgement comes back, before the node runs past it.
TEST(Fleet, ALoneNodeHasEveryPacketAcknowledged) {
  auto fleet = run(config_of({node_at(0.2, 0)}), 4.0);
  const auto t = fleet->stats().total();
  EXPECT_GE(t.sent, 3u);
  EXPECT_EQ(t.delivered, t.sent);
  EXPECT_EQ(t.acked, t.sent);
  for (const auto& l : fleet->node(0).console_lines()) EXPECT_EQ(l.text.find("wrong"), std::string::npos) << l.text;
}

// Nodes run ahead of each other between synchronisation points, but what they print comes out
// in time order, as one console would show it.
TEST(Fleet, ConsoleLinesComeOutInTimeOrder) {
  FleetConfig c = config_of(std::vector<FleetNodeRequest>(8), 2);
  c.seed = 11;
  Fleet fleet(c);
  std::vector<Picos> times;
  fleet.console_line.connect_forever([&](const FleetConsoleLine& l) { times.push_back(l.time); });
  std::string error;
  ASSERT_TRUE(fleet.load(&error)) << error;
  fleet.run_until(3 * kPicosPerSecond);
  EXPECT_GT(times.size(), 40u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

struct Trace {
  std::vector<std::string> lines;
  std::vector<FleetNodeCounts> counts;
  std::vector<std::string> base;
};

Trace trace_of(unsigned threads, std::uint64_t seed) {
  FleetConfig c = config_of(std::vector<FleetNodeRequest>(6), threads);
  c.seed = seed;
  c.loss_rate = 0.05;
  c.boot_spread = kPicosPerSecond / 20;  // crowded: collisions and packets heard by the other nodes
  Fleet fleet(c);
  Trace t;
  fleet.console_line.connect_forever([&](const FleetConsoleLine& l) {
    t.lines.push_back(std::to_string(l.time) + " " + std::to_string(l.node) + " " + l.text);
  });
  std::string error;
  EXPECT_TRUE(fleet.load(&error)) << error;
  fleet.run_until(4 * kPicosPerSecond);
  t.counts = fleet.stats().nodes();
  for (const auto& p : fleet.base_station()->packets())
    t.base.push_back(std::to_string(p.time) + " " + std::string(p.payload.begin(), p.payload.end()));
  return t;
}

bool same_counts(const std::vector<FleetNodeCounts>& a, const std::vector<FleetNodeCounts>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].sent != b[i].sent || a[i].acked != b[i].acked || a[i].delivered != b[i].delivered ||
        a[i].duplicate != b[i].duplicate || a[i].collided != b[i].collided || a[i].busy != b[i].busy ||
        a[i].channel != b[i].channel)
      return false;
  }
  return true;
}

// The seed alone decides a run: the console of every node, to the picosecond, what the base
// station got and every node's figures are the same on one thread and on several.
TEST(Fleet, SameSeedSameRunOnAnyNumberOfThreads) {
  const Trace one = trace_of(1, 7);
  const Trace three = trace_of(3, 7);
  ASSERT_GT(one.lines.size(), 30u);
  EXPECT_EQ(one.lines, three.lines);
  EXPECT_EQ(one.base, three.base);
  EXPECT_TRUE(same_counts(one.counts, three.counts));
  const Trace other = trace_of(3, 8);
  EXPECT_NE(one.lines, other.lines);  // the seed is used: other boot delays, other times
}

// What a board drives, as times: console bytes and SPI frames to its radio (and, when asked, the
// radio's state changes); looked up once the run is over.
class Activity {
 public:
  Activity(Board& b, bool radio_states) {
    b.console_written.connect_forever([this](Picos t, char) { times_.push_back(t); });
    b.radio()->frame_ended.connect_forever([this, &b](const SpiFrameRecord&) { times_.push_back(b.clock().now()); });
    if (radio_states)
      b.radio()->state_changed.connect_forever([this, &b](Nrf24l01p::State) { times_.push_back(b.clock().now()); });
  }
  // The first after `t`; nullopt when there is none.
  std::optional<Picos> next_after(Picos t) {
    if (!std::is_sorted(times_.begin(), times_.end())) std::sort(times_.begin(), times_.end());
    const auto next = std::upper_bound(times_.begin(), times_.end(), t);
    return next == times_.end() ? std::nullopt : std::optional<Picos>(*next);
  }

 private:
  std::vector<Picos> times_;
};

// Where the bound is probed: in the delays of the second to fourth passes of the loop.
std::vector<Picos> probe_times() {
  std::vector<Picos> t;
  for (Picos at = 1500 * kPicosPerMs; at < 4500 * kPicosPerMs; at += 37 * kPicosPerMs) t.push_back(at);
  return t;
}

// The core's bound at each probe time, once `run_to` has brought the board there.
struct Bound {
  Picos at, acts;
};
template <class RunTo>
std::vector<Bound> probe_bounds(Board& b, RunTo run_to) {
  std::vector<Bound> probes;
  for (Picos t : probe_times()) {
    run_to(t);
    probes.push_back({b.clock().now(), b.cpu().acts_no_sooner_than()});
  }
  return probes;
}

// What a fleet synchronises on: asleep in its delay, the core says when it may next act, and
// nothing it drives (console, radio SPI, the radio's state) moves before then; the bound reaches
// to the end of the delay, not just the next tick. Also when packets from the base station come
// in during the waits: each one's interrupt ends the recorded wake, and the bound worked out
// again afterwards must still hold.
class ActsNoSoonerThanItSays : public ::testing::TestWithParam<std::vector<double>> {};

TEST_P(ActsNoSoonerThanItSays, AsleepTheCoreActsNoSoonerThanItSays) {
  BoardConfig bc;
  for (double at : GetParam())
    bc.base.sends.push_back(
        {static_cast<Picos>(at * double(kPicosPerSecond)), {'p', 'r', 'o', 'b', 'e', '.', '.', '.'}});
  Board b(bc);
  std::string error;
  ASSERT_TRUE(b.load(FIRMWARE_ELF, &error)) << error;
  ASSERT_NE(b.radio(), nullptr);
  Activity activity(b, true);
  const auto probes = probe_bounds(b, [&](Picos t) { b.run_until(t); });
  b.run_until(6 * kPicosPerSecond);  // past the pass after the last probe
  std::size_t long_bounds = 0;
  for (const auto& p : probes) {
    ASSERT_GE(p.acts, p.at);
    const auto next = activity.next_after(p.at);
    ASSERT_TRUE(next);
    EXPECT_LE(p.acts, *next) << "at " << p.at;  // never later than what the core really does
    if (p.acts - p.at > 100 * kPicosPerMs) {
      ++long_bounds;
      EXPECT_LT(*next - p.acts, 2 * kPicosPerMs) << "at " << p.at;  // the delay's last tick
    }
  }
  EXPECT_GT(long_bounds, probes.size() / 3);
}

INSTANTIATE_TEST_SUITE_P(Waits, ActsNoSoonerThanItSays,
                         ::testing::Values(std::vector<double>{}, std::vector<double>{1.62, 2.31, 2.77, 3.45, 4.2}),
                         [](const auto& info) { return info.param.empty() ? "Quiet" : "PacketsComeIn"; });

// The same bound in a fleet, where the other nodes' packets come in through every wait, each
// one's interrupt ending the recorded wake: worked out again after each, it still holds (up to
// the end of a packet not yet handed to the node, which the fleet lets through at once) and
// still reaches far.
TEST(Fleet, ActsNoSoonerThanItSaysWhileOthersSend) {
  std::vector<FleetNodeRequest> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(node_at(0.05 + 0.15 * i, 0));
  Fleet f(config_of(nodes));
  std::string error;
  ASSERT_TRUE(f.load(&error)) << error;
  Board& b = f.node(0);
  ASSERT_NE(b.radio(), nullptr);
  Activity activity(b, false);
  std::size_t received = 0;
  b.radio()->frame_ended.connect_forever([&](const SpiFrameRecord& r) { received += r.command == "R_RX_PAYLOAD"; });
  std::vector<Picos> packet_ends;
  b.air().packet_ended.connect_forever([&](const AirEvent& e) { packet_ends.push_back(e.end); });
  const auto probes = probe_bounds(b, [&](Picos t) { f.run_until(t); });
  f.run_until(6 * kPicosPerSecond);
  EXPECT_GT(received, 10u);  // R_RX_PAYLOAD: the others' packets did come in
  std::sort(packet_ends.begin(), packet_ends.end());
  std::size_t long_bounds = 0;
  for (const auto& p : probes) {
    const auto next = activity.next_after(p.at);
    ASSERT_TRUE(next);
    const auto end = std::upper_bound(packet_ends.begin(), packet_ends.end(), p.at);
    EXPECT_LE(end == packet_ends.end() ? p.acts : std::min(p.acts, *end), *next) << "at " << p.at;
    long_bounds += p.acts - p.at > 50 * kPicosPerMs;
  }
  EXPECT_GT(long_bounds, probes.size() / 4);
}

// A node the fleet leaves behind while it is quiet: the core says so only up to before the next
// thing it drives, and says it for most of its delay (else nothing is ever left behind).
TEST(Fleet, QuietOnlyUntilTheCoreActs) {
  BoardConfig bc;
  Board b(bc);
  std::string error;
  ASSERT_TRUE(b.load(FIRMWARE_ELF, &error)) << error;
  ASSERT_NE(b.radio(), nullptr);
  Activity activity(b, false);
  struct Probe {
    Picos at;
    bool quiet_soon, quiet_far;
    Picos acts;
  };
  std::vector<Probe> probes;
  for (Picos t : probe_times()) {
    b.run_until(t);
    const Picos acts = b.cpu().acts_no_sooner_than();
    probes.push_back({b.clock().now(), b.cpu().quiet_through(b.clock().now() + 20 * kPicosPerMs),
                      b.cpu().quiet_through(b.clock().now() + 2 * kPicosPerSecond), acts});
  }
  b.run_until(7 * kPicosPerSecond);
  std::size_t quiet = 0;
  for (const auto& p : probes) {
    const auto next = activity.next_after(p.at);
    ASSERT_TRUE(next);
    if (p.quiet_soon) {
      ++quiet;
      EXPECT_GT(*next, p.at + 20 * kPicosPerMs) << "at " << p.at;
      EXPECT_GT(p.acts, p.at + 20 * kPicosPerMs) << "at " << p.at;
    }
    EXPECT_FALSE(p.quiet_far) << "at " << p.at;  // a pass of the loop comes each second
  }
  EXPECT_GT(quiet, probes.size() / 2);
}

// After a run every node is at the fleet's time, those left behind while quiet included.
TEST(Fleet, EveryNodeIsAtTheFleetsTimeAfterARun) {
  auto f = run(config_of({node_at(0.1, 0), node_at(0.35, 0), node_at(0.6, 0)}), 3.3);
  for (std::size_t i = 0; i < f->size(); ++i) EXPECT_GE(f->node(i).clock().now(), f->now()) << "node " << i;
  EXPECT_EQ(f->now(), static_cast<Picos>(3.3 * double(kPicosPerSecond)));
}

// The benchmark's host times: the longest step of a round is part of the work and within the
// round's wall time, on one thread and on several; off by default.
TEST(Fleet, StepTimesAddUp) {
  for (unsigned threads : {1u, 3u}) {
    FleetConfig c = config_of({node_at(0.1, 0), node_at(0.4, 0), node_at(0.7, 0)}, threads);
    c.time_steps = true;
    auto f = run(c, 2.5);
    const FleetStepTimes& t = f->step_times();
    EXPECT_GT(t.longest_s, 0.0) << threads;
    EXPECT_LE(t.longest_s, t.work_s) << threads;
    EXPECT_LE(t.longest_s, t.rounds_s) << threads;
    if (threads == 1) {
      EXPECT_LE(t.work_s, t.rounds_s);
    }
  }
  auto untimed = run(config_of({node_at(0.1, 0)}), 1.5);
  EXPECT_EQ(untimed->step_times().work_s, 0.0);
}

// With the cores' bound the fleet synchronises around what the nodes do, not every settling
// time: two nodes over ten seconds need far fewer points than one each 146 us.
TEST(Fleet, SynchronisesAroundWhatTheNodesDo) {
  auto f = run(config_of({node_at(0.1, 0), node_at(0.6, 0)}), 10.0);
  const auto every_settling = static_cast<std::uint64_t>(10 * kPicosPerSecond / (146 * kPicosPerUs));
  EXPECT_GT(f->synchronisations(), 20u);
  EXPECT_LT(f->synchronisations(), every_settling / 10);
  EXPECT_EQ(f->stats().total().delivered, f->stats().total().sent);
}

TEST(Fleet, DefaultsAreDrawnWithinTheRangesAndRequestsWin) {
  FleetConfig c = config_of(std::vector<FleetNodeRequest>(40));
  c.nodes[3] = node_at(0.75, -1234);
  Fleet fleet(c);
  bool negative = false, positive = false;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const auto& s = fleet.setup(i);
    if (i == 3) continue;
    EXPECT_LE(std::abs(s.msi_error_ppm), c.drift_ppm);
    EXPECT_LT(s.boot_delay, c.boot_spread);
    negative |= s.msi_error_ppm < 0;
    positive |= s.msi_error_ppm > 0;
  }
  EXPECT_TRUE(negative && positive);
  EXPECT_EQ(fleet.setup(3).msi_error_ppm, -1234);
  EXPECT_EQ(fleet.setup(3).boot_delay, 750 * kPicosPerMs);
  // Setting one node leaves the others' draws alone.
  Fleet plain(config_of(std::vector<FleetNodeRequest>(40)));
  EXPECT_EQ(plain.setup(4).msi_error_ppm, fleet.setup(4).msi_error_ppm);
  EXPECT_EQ(plain.setup(4).boot_delay, fleet.setup(4).boot_delay);
}

struct FileCase {
  const char* name;
  const char* text;
  bool ok;
  std::size_t nodes;
};

class FleetFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(FleetFile, ParsesOrSaysWhy) {
  const auto& c = GetParam();
  std::string error;
  const auto requests = parse_fleet_text(c.text, &error);
  EXPECT_EQ(requests.has_value(), c.ok) << error;
  if (requests) {
    EXPECT_EQ(requests->size(), c.nodes);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetFile,
    ::testing::Values(
        FileCase{"AllKeys", "# two\nnode temperature=21.5 boot=0.25 ppm=-1200\nnode counts=2048 image=x.elf\n", true,
                 2},
        FileCase{"BareNodes", "node\n\nnode # defaults\nnode\n", true, 3}, FileCase{"Empty", "# nothing\n", false, 0},
        FileCase{"NotNode", "nod ppm=3\n", false, 0}, FileCase{"UnknownKey", "node speed=3\n", false, 0},
        FileCase{"NoValue", "node ppm=\n", false, 0}, FileCase{"BadNumber", "node temperature=warm\n", false, 0},
        FileCase{"PpmOutOfRange", "node ppm=200000\n", false, 0}, FileCase{"PpmNotWhole", "node ppm=1.5\n", false, 0},
        FileCase{"NegativeBoot", "node boot=-1\n", false, 0}, FileCase{"CountsTooHigh", "node counts=4096\n", false, 0},
        FileCase{"TwoSensors", "node temperature=20 counts=100\n", false, 0},
        FileCase{"MissingProfile", "node profile=/nonexistent/profile\n", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FleetFile, ValuesReachTheRequest) {
  std::string error;
  const auto requests = parse_fleet_text("node boot=0.25 ppm=-1200 counts=2048 image=x.elf\n", &error);
  ASSERT_TRUE(requests) << error;
  const auto& s = requests->front();
  EXPECT_EQ(s.boot_delay, 250 * kPicosPerMs);
  EXPECT_EQ(s.msi_error_ppm, -1200);
  EXPECT_EQ(s.image, "x.elf");
  ASSERT_TRUE(s.sensor);
  EXPECT_EQ(s.sensor->counts_at(0), 2048);
}

}  // namespace
}  // namespace sim
