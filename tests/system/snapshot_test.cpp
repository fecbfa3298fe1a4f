// Snapshots of the whole board against the run that goes straight on: for instants of every
// kind (inside an SPI frame, a USART frame, a packet on the air, an interrupt handler, the idle
// skip and the wake skip, under faults), a board restored from a snapshot taken there shows
// from then on exactly what the saved board shows (console bytes with their times, SPI frames,
// air events, exception entries with instruction counts, reports, the energy account, the
// registers and RAM at the end), with and without the idle skip, for both images (the
// low-power one in Stop 2, waking from it, asleep in a pass, on a coin cell), under either timing of the
// core (the cycle model's carry and code-memory caches are state too); restored on a new board and
// on one that has run elsewhere. Files of another image, configuration, format or layout,
// and damaged files, are refused by name.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <unicorn/unicorn.h>

#include "board/node_power.h"
#include "cortexm/nvic.h"
#include "cortexm/systick.h"
#include "node_fixture.h"

namespace systest {
namespace {

using Pred = std::function<bool(sim::Board&, const sim::Cpu::Stats& before)>;

struct Instant {
  const char* name;
  Pred when;  // the first time, stepping from `from`, this holds
  Picos from = 1100 * kPicosPerMs;
  Picos step = 7'919'000;  // 7.919 us: lands at odd places in frames and packets
  std::function<void(sim::BoardConfig&)> configure = [](sim::BoardConfig&) {};
  std::vector<sim::TimedFault> faults = {};
  const char* image = FIRMWARE_ELF;
};

// What a board shows, one line per event, each with its simulated time.
struct Watch {
  std::string events;
  void attach(sim::Board& board) {
    const auto stamp = [&board] {
      return sim::strprintf("%llu %llu ", static_cast<unsigned long long>(board.clock().now()),
                            static_cast<unsigned long long>(board.cpu().instructions()));
    };
    board.console_written.connect_forever([this](Picos t, char c) {
      events += sim::strprintf("console %llu %02x\n", static_cast<unsigned long long>(t), c);
    });
    board.exception_entered.connect_forever(
        [this, stamp](unsigned e) { events += stamp() + sim::strprintf("exception %u\n", e); });
    board.diagnostics().set_sink(
        [this](const sim::Report& r) { events += "report " + sim::Diagnostics::format(r) + "\n"; });
    if (auto* radio = board.radio())
      radio->frame_ended.connect_forever(
          [this](const sim::SpiFrameRecord& f) { events += "spi " + sim::format_spi_frame(f) + "\n"; });
    board.air().packet_ended.connect_forever(
        [this](const sim::AirEvent& e) { events += "air " + sim::format_air_event(e) + "\n"; });
  }
};

std::string end_state(sim::Board& board, const sim::NodePower& power) {
  sim::Cpu& cpu = board.cpu();
  std::string out;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) out += sim::strprintf("%08x ", cpu.reg(r));
  for (int r : {UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK,
                UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR})
    out += sim::strprintf("%08x ", cpu.reg(r));
  out += sim::strprintf("systick %06x instructions %llu time %llu\n", cpu.systick().current(),
                        static_cast<unsigned long long>(cpu.instructions()),
                        static_cast<unsigned long long>(board.clock().now()));
  for (const auto& c : power.account().totals())
    for (const auto& st : c.states)
      out +=
          sim::strprintf("%s/%s %llu %s\n", c.name.c_str(), st.state.c_str(), static_cast<unsigned long long>(st.time),
                         std::to_string(static_cast<unsigned long long>(st.charge)).c_str());
  out += std::to_string(static_cast<unsigned long long>(power.account().total_charge())) + "\n";
  std::string ram(sim::Cpu::kSram1Size + sim::Cpu::kSram2Size, '\0');
  cpu.read_mem(sim::Cpu::kSram1Base, ram.data(), ram.size());
  return out + ram;
}

// A board with its energy account, set up as `instant` says.
struct Node {
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<sim::NodePower> power;
  Watch watch;
  Node(const Instant& instant, bool fast_forward, sim::Cpu::Timing timing = sim::BoardConfig{}.timing) {
    sim::BoardConfig config;
    config.timing = timing;
    instant.configure(config);
    board = std::make_unique<sim::Board>(config);
    power = std::make_unique<sim::NodePower>(*board);
    board->cpu().set_fast_forward(fast_forward);
    watch.attach(*board);
    std::string error;
    EXPECT_TRUE(board->load(instant.image, &error)) << error;
    for (const auto& f : instant.faults) board->schedule_fault(f);
  }
  sim::Snapshot save() {
    sim::Snapshot s = board->save();
    sim::StateIo io;
    power->snapshot(io);
    s.put("energy", std::move(io.bytes()));
    return s;
  }
  bool restore(const sim::Snapshot& s, std::string* error) {
    if (!board->restore(s, error)) return false;
    sim::StateIo io(*s.get("energy"));
    power->snapshot(io);
    return io.ok() && io.at_end();
  }
};

constexpr Picos kAfter = 1200 * kPicosPerMs;  // how long the runs go on after the snapshot
constexpr Picos kSearch = 3 * kPicosPerSecond;

// The instant itself, from a probe run that steps until it holds.
Picos find_instant(const Instant& instant, bool fast_forward, sim::Cpu::Timing timing) {
  Node probe(instant, fast_forward, timing);
  for (Picos t = instant.from; t < instant.from + kSearch; t += instant.step) {
    const sim::Cpu::Stats before = probe.board->cpu().stats();
    probe.board->run_until(t);
    if (instant.when(*probe.board, before)) return probe.board->clock().now();
  }
  return 0;
}

bool in_handler(sim::Board& b, const sim::Cpu::Stats&) { return (b.cpu().reg(UC_ARM_REG_IPSR) & 0x1FF) != 0; }

const Instant kInstants[] = {
    {"InsideSpiFrame",
     [](sim::Board& b, const auto&) { return b.radio()->model_state().in_frame && b.mcu().spi1().busy(); }},
    {"InsideUsartFrame", [](sim::Board& b, const auto&) { return b.mcu().usart2().model_state().shifting; }},
    {"PacketOnAir", [](sim::Board& b, const auto&) { return !b.air().model_state().active.empty(); }},
    {"AckOnAir",
     [](sim::Board& b, const auto&) {
       const auto& active = b.air().model_state().active;
       return !active.empty() && active.front().event.packet.is_ack;
     }},
    {"InsideInterruptHandler", in_handler},
    {"InsideRadioInterrupt",
     [](sim::Board& b, const auto&) { return (b.cpu().reg(UC_ARM_REG_IPSR) & 0x1FF) == 16 + 23; }, 1100 * kPicosPerMs,
     1'000'000},
    {"InsideWakeSkip",
     [](sim::Board& b, const sim::Cpu::Stats& before) {
       return b.cpu().sleeping() && b.cpu().stats().wakes_skipped > before.wakes_skipped;
     },
     1100 * kPicosPerMs, 3'333'000},
    {"InsideIdleSkip",
     [](sim::Board& b, const sim::Cpu::Stats& before) {
       return !b.cpu().sleeping() && b.cpu().stats().fast_forwarded > before.fast_forwarded;
     },
     20 * kPicosPerMs, 1'234'567},
    {"DuringBoot", [](sim::Board&, const auto&) { return true; }, 3'700'001'000},
    {"BaseStationSending", [](sim::Board& b, const auto&) { return b.base_station()->model_state().sending; },
     1100 * kPicosPerMs, 7'919'000,
     [](sim::BoardConfig& c) {
       c.base.sends.push_back({1500 * kPicosPerMs, {'h', 'i'}});
     }},
    {"LossyAir", [](sim::Board& b, const auto&) { return !b.air().model_state().active.empty(); }, 2100 * kPicosPerMs,
     7'919'000,
     [](sim::BoardConfig& c) {
       c.loss_rate = 0.3;
       c.bit_error_rate = 0.001;
       c.seed = 11;
     }},
    {"UnderRadioAbsent",
     [](sim::Board& b, const auto&) { return b.fault_active(sim::FaultKind::RadioAbsent); },
     1300 * kPicosPerMs,
     50 * kPicosPerMs,
     [](sim::BoardConfig&) {},
     {{sim::FaultKind::RadioAbsent, {.miso = 0xFF}, 1250 * kPicosPerMs, 700 * kPicosPerMs}}},
    {"UnderBaseStationOff",
     [](sim::Board& b, const auto&) { return b.fault_active(sim::FaultKind::BaseStationOff); },
     1300 * kPicosPerMs,
     50 * kPicosPerMs,
     [](sim::BoardConfig&) {},
     {{sim::FaultKind::BaseStationOff, {}, 1200 * kPicosPerMs, 900 * kPicosPerMs}}},
    {"UnderUsartStall",
     [](sim::Board& b, const auto&) { return b.mcu().usart2().model_state().stalled; },
     1211 * kPicosPerMs,
     1 * kPicosPerMs,
     [](sim::BoardConfig&) {},
     {{sim::FaultKind::UsartStall, {}, 1210 * kPicosPerMs, 30 * kPicosPerMs}}},
    {"UnderIrqLostAndSystickStall",
     [](sim::Board& b, const auto&) { return b.fault_active(sim::FaultKind::IrqLost); },
     1300 * kPicosPerMs,
     50 * kPicosPerMs,
     [](sim::BoardConfig&) {},
     {{sim::FaultKind::IrqLost, {.edges = 1}, 1200 * kPicosPerMs, std::nullopt},
      {sim::FaultKind::SystickStall, {}, 1900 * kPicosPerMs, 3 * kPicosPerMs}}},
    // The low-power image: the core in Stop 2 with the RTC's wake-up timer to come, the clock
    // starting again as it wakes, and asleep in a pass; on a coin cell, whose charge the board
    // keeps.
    {"LowPowerInStop2",
     [](sim::Board& b, const auto&) {
       return b.mcu().pwr().mode() == sim::PowerMode::Stop2 && !b.mcu().rtc().model_state().due.empty();
     },
     2900 * kPicosPerMs,
     7'919'000,
     [](sim::BoardConfig&) {},
     {},
     FIRMWARE_LP_ELF},
    {"LowPowerWakingFromStop2",
     [](sim::Board& b, const auto&) { return b.mcu().rcc().waking(); },
     3007 * kPicosPerMs,
     500'000,
     [](sim::BoardConfig&) {},
     {},
     FIRMWARE_LP_ELF},
    {"LowPowerAsleepInAPass",
     [](sim::Board& b, const auto&) { return b.mcu().pwr().mode() == sim::PowerMode::Sleep; },
     3011 * kPicosPerMs,
     7'919'000,
     [](sim::BoardConfig&) {},
     {},
     FIRMWARE_LP_ELF},
    {"LowPowerInStop2OnACoinCell",
     [](sim::Board& b, const auto&) { return b.mcu().pwr().mode() == sim::PowerMode::Stop2; },
     4500 * kPicosPerMs,
     7'919'000,
     [](sim::BoardConfig& c) { c.supply = sim::energy::cr2032(); },
     {},
     FIRMWARE_LP_ELF},
};

struct Case {
  Instant instant;
  bool fast_forward;
  bool dirty;  // restored on a board that has run elsewhere first
  sim::Cpu::Timing timing;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.instant.name << (c.fast_forward ? "" : "_NoFastForward") << (c.dirty ? "_OverAnotherRun" : "")
      << (c.timing == sim::Cpu::Timing::Instructions ? "_Instructions" : "");
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& i : kInstants)
    for (const auto timing : kTimings)
      for (bool ff : {true, false}) out.push_back({i, ff, !ff, timing});
  return out;
}

class SnapshotExactness : public NodeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SnapshotExactness, RestoredRunIsTheStraightRun) {
  const Case& c = GetParam();
  // Found with the skips on (without them there are none to be inside), used both ways.
  const Picos t = find_instant(c.instant, true, c.timing);
  ASSERT_NE(t, 0u) << "the instant never came";

  // The straight run, and the same without the stop at the instant.
  Node straight(c.instant, c.fast_forward, c.timing);
  straight.board->run_until(t);
  const sim::Snapshot snap = straight.save();
  const std::size_t mark = straight.watch.events.size();
  const Picos end = straight.board->clock().now() + kAfter;
  straight.board->run_until(end);
  const std::string straight_end = end_state(*straight.board, *straight.power);

  Node unbroken(c.instant, c.fast_forward, c.timing);
  unbroken.board->run_until(end);
  EXPECT_TRUE(unbroken.watch.events == straight.watch.events) << "a stop to save changed the run";

  // Through the file's bytes, as --restore reads them.
  std::string error;
  const auto decoded = sim::Snapshot::decode(snap.encode(), &error);
  ASSERT_TRUE(decoded) << error;
  Node restored(c.instant, c.fast_forward, c.timing);
  if (c.dirty) restored.board->run_until(t + 700 * kPicosPerMs);
  restored.watch.events.clear();
  ASSERT_TRUE(restored.restore(*decoded, &error)) << error;
  EXPECT_EQ(restored.board->clock().now(), snap.header.time);
  EXPECT_EQ(restored.board->cpu().instructions(), snap.header.instructions);
  restored.board->run_until(end);

  const std::string tail = straight.watch.events.substr(mark);
  EXPECT_GT(tail.size(), 1000u) << "too little happened after the instant to compare";
  std::istringstream a(tail), b(restored.watch.events);
  std::string la, lb;
  for (int line = 1; std::getline(a, la); ++line) {
    ASSERT_TRUE(std::getline(b, lb)) << "the restored run ends early, at line " << line << ": " << la;
    ASSERT_EQ(lb, la) << "line " << line;
  }
  EXPECT_FALSE(std::getline(b, lb)) << "the restored run has more: " << lb;
  EXPECT_TRUE(end_state(*restored.board, *restored.power) == straight_end)
      << "registers, RAM or the energy account differ at the end";
  // A snapshot of the restored run at the end is the straight run's, model by model. Not the
  // core's (its counters of skipped work and wall time differ: end_state() has its registers
  // and RAM), nor the clock's count of events scheduled and run (a skipped wake schedules none):
  // the events due are the same, at the same times.
  const sim::Snapshot again = restored.save(), reference = straight.save();
  for (const auto& [name, bytes] : reference.sections())
    if (name != "core" && name != "clock" && name != "events") {
      EXPECT_TRUE(again.get(name) && *again.get(name) == bytes) << "section " << name << " differs";
    }
  const auto due_times = [](sim::Board& b) {
    std::vector<Picos> t;
    for (const auto& [at, order] : b.clock().queued()) t.push_back(at);
    return t;
  };
  EXPECT_EQ(due_times(*restored.board), due_times(*straight.board));
}

INSTANTIATE_TEST_SUITE_P(Instants, SnapshotExactness, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::ostringstream os;
  PrintTo(info.param, &os);
  return os.str();
});

// A board's state taken on by another board later (a fleet's node from one node's snapshot,
// adopt()) is the state of a board powered up that much later: every time in every model moved
// and nothing else. From there on both show the same, at the same times; only the reports
// differ, since the adopting board's diagnostics start afresh.
struct Adoption {
  const char* name;
  Picos at;
  const char* image = FIRMWARE_ELF;
};
void PrintTo(const Adoption& a, std::ostream* os) { *os << a.name; }

const Adoption kAdoptions[] = {
    {"BetweenPasses", 1500 * kPicosPerMs},
    {"InsideAUsartFrame", 1'009'800'123'000},
    {"InsideAnSpiFrame", 1'011'563'000'000},
    {"LowPowerInStop2", 2950 * kPicosPerMs, FIRMWARE_LP_ELF},
    {"LowPowerWakingFromStop2", 3'007'500'000'000, FIRMWARE_LP_ELF},
};
constexpr Picos kLater = 321'987'654'321;  // odd, as a fleet's boot offsets are

std::string without_reports(const std::string& events) {
  std::istringstream in(events);
  std::string out, line;
  while (std::getline(in, line))
    if (line.rfind("report ", 0) != 0) out += line + "\n";
  return out;
}

class SnapshotAdoption : public NodeTest, public ::testing::WithParamInterface<Adoption> {};

TEST_P(SnapshotAdoption, IsTheBoardPoweredUpLater) {
  const Adoption& a = GetParam();
  const auto alone = [](Picos power_on) {
    return [power_on](sim::BoardConfig& c) {
      c.base_station = false;
      c.power_on = power_on;
    };
  };
  const Instant early_board{a.name, {}, 0, 0, alone(0), {}, a.image};
  const Instant late_board{a.name, {}, 0, 0, alone(kLater), {}, a.image};
  Node early(early_board, true);
  early.board->run_until(a.at);
  std::string error;
  const auto snap = sim::Snapshot::decode(early.save().encode(), &error);
  ASSERT_TRUE(snap) << error;

  Node later(late_board, true);
  later.board->run_until(a.at + kLater);
  const std::size_t mark = later.watch.events.size();
  Node adopted(early_board, true);
  ASSERT_TRUE(adopted.board->adopt(*snap, kLater, &error)) << error;
  sim::StateIo energy(*snap->get("energy"), kLater);
  adopted.power->snapshot(energy);
  ASSERT_TRUE(energy.ok() && energy.at_end());
  adopted.watch.events.clear();
  EXPECT_EQ(adopted.board->clock().now(), later.board->clock().now());

  const sim::Snapshot reference = later.save(), taken = adopted.save();
  for (const auto& [name, bytes] : reference.sections())
    if (name != "core" && name != "diagnostics") {
      EXPECT_TRUE(taken.get(name) && *taken.get(name) == bytes) << "section " << name << " differs";
    }
  EXPECT_TRUE(end_state(*adopted.board, *adopted.power) == end_state(*later.board, *later.power))
      << "registers, RAM or the energy account differ at the instant";

  const Picos end = later.board->clock().now() + kAfter;
  later.board->run_until(end);
  adopted.board->run_until(end);
  const std::string want = without_reports(later.watch.events.substr(mark));
  const std::string got = without_reports(adopted.watch.events);
  EXPECT_GT(want.size(), 1000u) << "too little happened after the instant to compare";
  std::istringstream wa(want), ga(got);
  std::string lw, lg;
  for (int line = 1; std::getline(wa, lw); ++line) {
    ASSERT_TRUE(std::getline(ga, lg)) << "the adopting board's run ends early, at line " << line << ": " << lw;
    ASSERT_EQ(lg, lw) << "line " << line;
  }
  EXPECT_FALSE(std::getline(ga, lg)) << "the adopting board's run has more: " << lg;
  EXPECT_TRUE(end_state(*adopted.board, *adopted.power) == end_state(*later.board, *later.power))
      << "registers, RAM or the energy account differ at the end";
}

INSTANTIATE_TEST_SUITE_P(Instants, SnapshotAdoption, ::testing::ValuesIn(kAdoptions),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is not this board's, or not whole, is refused with the reason, and the board it
// was to be restored on is left as it was.
struct Refusal {
  const char* name;
  std::function<void(std::vector<std::uint8_t>& file)> damage;  // on the file's bytes
  std::function<void(sim::Snapshot&)> change;                   // or on the decoded snapshot
  std::function<void(sim::BoardConfig&)> board = [](sim::BoardConfig&) {};
  const char* image = FIRMWARE_ELF;
  std::string says;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"FlippedByteInRam",
     [](auto& f) { f[f.size() / 2] ^= 0x40; },
     {},
     {},
     FIRMWARE_ELF,
     "section 'core' of the snapshot is damaged (CRC mismatch)"},
    {"FlippedByteInHeader", [](auto& f) { f[20] ^= 1; }, {}, {}, FIRMWARE_ELF, "header is damaged"},
    {"Truncated", [](auto& f) { f.resize(f.size() - 100); }, {}, {}, FIRMWARE_ELF, "ends inside section"},
    {"TrailingBytes", [](auto& f) { f.push_back(0); }, {}, {}, FIRMWARE_ELF, "byte(s) after its last section"},
    {"NotASnapshot", [](auto& f) { f[0] = 'X'; }, {}, {}, FIRMWARE_ELF, "not a board snapshot"},
    {"OtherFormat", [](auto& f) { f[8] = 9; }, {}, {}, FIRMWARE_ELF, "of format 9, this simulator reads format 1"},
    {"OtherStateLayout",
     {},
     [](sim::Snapshot& s) { s.header.layout = "format 1, state layout 0123456789abcdef"; },
     {},
     FIRMWARE_ELF,
     "keeps its state differently"},
    {"OtherImage", {}, {}, {}, FIRMWARE_DEBUG_ELF, "another image"},
    {"OtherSeed", {}, {}, [](sim::BoardConfig& c) { c.seed = 2; }, FIRMWARE_ELF, "configured otherwise"},
    {"NoBaseStation",
     {},
     {},
     [](sim::BoardConfig& c) { c.base_station = false; },
     FIRMWARE_ELF,
     "configured otherwise"},
    {"SectionMissing",
     {},
     [](sim::Snapshot& s) {
       sim::Snapshot copy;
       copy.header = s.header;
       for (const auto& [n, b] : s.sections())
         if (n != "radio") copy.put(n, b);
       s = copy;
     },
     {},
     FIRMWARE_ELF,
     "it has no section 'radio'"},
    {"SectionTooShort",
     {},
     [](sim::Snapshot& s) {
       auto bytes = *s.get("mcu.SPI1");
       bytes.pop_back();
       s.put("mcu.SPI1", bytes);
     },
     {},
     FIRMWARE_ELF,
     "section 'mcu.SPI1' does not read"},
    {"EventLost",
     {},
     [](sim::Snapshot& s) {
       sim::StateIo in(*s.get("events"));
       std::vector<std::pair<Picos, std::uint64_t>> events;
       in(events);
       events.push_back({~Picos{0}, 1});
       sim::StateIo out;
       out(events);
       s.put("events", out.bytes());
     },
     {},
     FIRMWARE_ELF,
     "event(s) again where"},
};

class SnapshotRefusal : public NodeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SnapshotRefusal, SaysWhyByName) {
  const Refusal& r = GetParam();
  auto saved = boot();
  saved->run_until(1500 * kPicosPerMs);
  sim::Snapshot snap = saved->save();
  if (r.change) r.change(snap);
  std::vector<std::uint8_t> file = snap.encode();
  if (r.damage) r.damage(file);
  std::string error;
  auto decoded = sim::Snapshot::decode(file, &error);
  if (decoded) {
    sim::BoardConfig config;
    if (r.board) r.board(config);
    sim::Board other(config);
    ASSERT_TRUE(other.load(r.image, &error)) << error;
    other.run_until(300 * kPicosPerMs);
    const std::uint64_t before = other.cpu().instructions();
    EXPECT_FALSE(other.restore(*decoded, &error));
    if (std::string(r.name).rfind("Section", 0) != 0 && std::string(r.name) != "EventLost") {
      EXPECT_EQ(other.cpu().instructions(), before) << "a refused snapshot changed the board";
    }
  }
  EXPECT_NE(error.find(r.says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Files, SnapshotRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
