// The idle fast-forward against plain stepping: every scenario runs twice, and everything the
// board shows (console bytes, SPI frames, air events, the waveform of every pin, exception
// entries, model reports) must be the same, with the same simulated times and instruction
// counts.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "node_fixture.h"

namespace systest {
namespace {

struct Scenario {
  const char* name;
  std::function<void(sim::BoardConfig&)> configure;
  std::function<void(sim::Board&)> inject;  // faults given at run time (optional)
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct Record {
  std::string events;  // one line per observed event, in order
  std::string vcd;
  std::uint64_t instructions = 0;
  std::uint64_t fast_forwarded = 0;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr Picos kRunTime = 2 * kPicosPerSecond + 300 * kPicosPerMs;

Record run(const Scenario& sc, bool fast_forward) {
  sim::BoardConfig config;
  sc.configure(config);
  const std::string vcd = ::testing::TempDir() + "ff_" + sc.name + (fast_forward ? "_on" : "_off") + ".vcd";
  config.vcd_path = vcd;
  Record rec;
  std::string& ev = rec.events;
  {
    sim::Board board(config);
    board.cpu().set_fast_forward(fast_forward);
    const auto stamp = [&board] {
      return sim::strprintf("%llu %llu ", static_cast<unsigned long long>(board.clock().now()),
                            static_cast<unsigned long long>(board.cpu().instructions()));
    };
    board.on_console([&](Picos t, char c) { ev += sim::strprintf("console %llu %02x\n", static_cast<unsigned long long>(t), c); });
    board.on_exception_entry([&](unsigned e) { ev += stamp() + sim::strprintf("exception %u\n", e); });
    board.diagnostics().set_sink([&](const sim::Report& r) { ev += "report " + sim::Diagnostics::format(r) + "\n"; });
    if (auto* radio = board.radio()) radio->on_frame([&](const sim::SpiFrameRecord& f) { ev += "spi " + sim::format_spi_frame(f) + "\n"; });
    board.air().on_event([&](const sim::AirEvent& e) { ev += "air " + sim::format_air_event(e) + "\n"; });
    std::string error;
    EXPECT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
    if (sc.inject) sc.inject(board);
    board.run_until(kRunTime);
    rec.instructions = board.cpu().instructions();
    rec.fast_forwarded = board.cpu().stats().fast_forwarded;
    ev += stamp() + "end\n";
  }
  rec.vcd = read_file(vcd);
  std::remove(vcd.c_str());
  return rec;
}

const Scenario kScenarios[] = {
    {"BaseStation", [](sim::BoardConfig&) {}, {}},
    {"NoBaseStation", [](sim::BoardConfig& c) { c.base_station = false; }, {}},
    {"BaseStationSends",
     [](sim::BoardConfig& c) {
       c.base.sends.push_back(sim::BaseStationSend{1200 * kPicosPerMs, {'h', 'e', 'l', 'l', 'o'}});
     },
     {}},
    {"BaseStationNoAck", [](sim::BoardConfig& c) { c.base.acknowledge = false; }, {}},
    {"LossyAir",
     [](sim::BoardConfig& c) {
       c.loss_rate = 0.3;
       c.seed = 7;
     },
     {}},
    {"BitErrors",
     [](sim::BoardConfig& c) {
       c.bit_error_rate = 0.002;
       c.seed = 3;
     },
     {}},
    {"RadioAbsentZeros",
     [](sim::BoardConfig& c) {
       c.radio_present = false;
       c.absent_radio_miso = 0x00;
     },
     {}},
    {"RadioAbsentOnes",
     [](sim::BoardConfig& c) {
       c.radio_present = false;
       c.absent_radio_miso = 0xFF;
     },
     {}},
    {"LostIrqEdge", [](sim::BoardConfig&) {},
     [](sim::Board& b) {
       b.run_until(1 * kPicosPerSecond + 500 * kPicosPerMs);
       b.lose_next_irq_edge();
     }},
    {"RadioBrownOut", [](sim::BoardConfig&) {}, [](sim::Board& b) { b.reset_radio_at(1 * kPicosPerSecond + 20 * kPicosPerMs); }},
};

class FastForwardTest : public NodeTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(FastForwardTest, SameAsPlainStepping) {
  const Record plain = run(GetParam(), false);
  const Record fast = run(GetParam(), true);
  EXPECT_EQ(plain.fast_forwarded, 0u);
  // Most of the node's time is idle: the comparison means something only if it was skipped.
  EXPECT_GT(fast.fast_forwarded, plain.instructions / 2);
  EXPECT_EQ(fast.instructions, plain.instructions);
  EXPECT_FALSE(plain.vcd.empty());
  EXPECT_TRUE(fast.vcd == plain.vcd) << "the waveforms differ";
  // Line by line, so that a difference shows where it starts.
  std::istringstream a(plain.events), b(fast.events);
  std::string la, lb;
  for (int line = 1; std::getline(a, la); ++line) {
    ASSERT_TRUE(std::getline(b, lb)) << "fast-forward run ends early, at line " << line << ": " << la;
    ASSERT_EQ(lb, la) << "line " << line;
  }
  EXPECT_FALSE(std::getline(b, lb)) << "fast-forward run has more: " << lb;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForwardTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
