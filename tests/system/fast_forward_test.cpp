// The idle fast-forward against plain stepping: every scenario runs twice, and everything the
// board shows (console bytes, SPI frames, air events, the waveform of every pin, exception
// entries, model reports) must be the same, with the same simulated times and instruction
// counts.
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

struct Scenario {
  const char* name;
  std::function<void(sim::BoardConfig&)> configure;
  std::function<void(sim::Board&)> inject;  // faults given at run time (optional)
  Picos length = 2 * kPicosPerSecond + 300 * kPicosPerMs;
  Picos step = 0;              // run_until in steps of this (0: at once), as the command line does
  bool mostly_asleep = false;  // most ticks of the run fall in delays
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct Record {
  std::string events;  // one line per observed event, in order
  std::string vcd;
  std::uint64_t instructions = 0;
  std::uint64_t fast_forwarded = 0;
  std::uint64_t wakes_skipped = 0;
  std::string state;   // core registers and all of RAM at the end
  std::string energy;  // every component's time and charge by state, the node's total charge
};

std::string core_state(sim::Cpu& cpu) {
  std::string out;
  for (int r : {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,
                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,
                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,  UC_ARM_REG_MSP,     UC_ARM_REG_PSP,
                UC_ARM_REG_LR,  UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL})
    out += sim::strprintf("%08x ", cpu.reg(r));
  out += sim::strprintf("systick %06x %d pend %u dwt %llu\n", cpu.systick().current(), cpu.systick().count_flag(),
                        cpu.nvic().best_pending(), static_cast<unsigned long long>(cpu.instructions()));
  std::string ram(sim::Cpu::kSram1Size + sim::Cpu::kSram2Size, '\0');
  cpu.read_mem(sim::Cpu::kSram1Base, ram.data(), ram.size());
  return out + ram;
}

std::string energy_totals(const sim::NodePower& power) {
  std::string out;
  for (const auto& c : power.account().totals())
    for (const auto& st : c.states)
      out +=
          sim::strprintf("%s/%s %llu %s\n", c.name.c_str(), st.state.c_str(), static_cast<unsigned long long>(st.time),
                         std::to_string(static_cast<unsigned long long>(st.charge)).c_str());
  return out + std::to_string(static_cast<unsigned long long>(power.account().total_charge()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Record run(const Scenario& sc, bool fast_forward) {
  sim::BoardConfig config;
  sc.configure(config);
  const std::string vcd = ::testing::TempDir() + "ff_" + sc.name + (fast_forward ? "_on" : "_off") + ".vcd";
  config.vcd_path = vcd;
  Record rec;
  std::string& ev = rec.events;
  {
    sim::Board board(config);
    sim::NodePower power(board);
    board.cpu().set_fast_forward(fast_forward);
    const auto stamp = [&board] {
      return sim::strprintf("%llu %llu ", static_cast<unsigned long long>(board.clock().now()),
                            static_cast<unsigned long long>(board.cpu().instructions()));
    };
    board.console_written.connect_forever(
        [&](Picos t, char c) { ev += sim::strprintf("console %llu %02x\n", static_cast<unsigned long long>(t), c); });
    board.exception_entered.connect_forever([&](unsigned e) { ev += stamp() + sim::strprintf("exception %u\n", e); });
    board.diagnostics().set_sink([&](const sim::Report& r) { ev += "report " + sim::Diagnostics::format(r) + "\n"; });
    if (auto* radio = board.radio())
      radio->frame_ended.connect_forever(
          [&](const sim::SpiFrameRecord& f) { ev += "spi " + sim::format_spi_frame(f) + "\n"; });
    board.air().packet_ended.connect_forever(
        [&](const sim::AirEvent& e) { ev += "air " + sim::format_air_event(e) + "\n"; });
    std::string error;
    EXPECT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;
    if (sc.inject) sc.inject(board);
    for (Picos t = sc.step; sc.step && t < sc.length; t += sc.step) board.run_until(t);
    board.run_until(sc.length);
    rec.instructions = board.cpu().instructions();
    rec.fast_forwarded = board.cpu().stats().fast_forwarded;
    rec.wakes_skipped = board.cpu().stats().wakes_skipped;
    rec.state = core_state(board.cpu());
    rec.energy = energy_totals(power);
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
    {"RadioBrownOut", [](sim::BoardConfig&) {},
     [](sim::Board& b) { b.reset_radio_at(1 * kPicosPerSecond + 20 * kPicosPerMs); }},
    // Long delays slept through tick by tick, in the command line's 10 ms steps and at once.
    {"LongDelays", [](sim::BoardConfig&) {}, {}, 12 * kPicosPerSecond, 0, true},
    {"LongDelaysInSteps", [](sim::BoardConfig&) {}, {}, 12 * kPicosPerSecond, 10 * kPicosPerMs, true},
    // Delays cut by another interrupt: the radio's (packets from the base station) and USART2's
    // receiver, each landing between two ticks.
    {"DelayCutByRadio",
     [](sim::BoardConfig& c) {
       c.base.sends.push_back(sim::BaseStationSend{1'500'123'457'000, {'a', 'b'}});
       c.base.sends.push_back(sim::BaseStationSend{3'250'000'001'000, {'c'}});
     },
     {},
     4 * kPicosPerSecond,
     0,
     true},
    {"DelayCutByUsartRx", [](sim::BoardConfig&) {},
     [](sim::Board& b) {
       b.run_until(1'700'000'333'000);
       b.mcu().usart2().receive('x');
       b.run_until(2'900'000'777'000);
       b.mcu().usart2().receive('y');
     },
     4 * kPicosPerSecond, 0, true},
    // A node whose clock runs fast: wrap times that are not whole picoseconds apart.
    {"DriftedClock", [](sim::BoardConfig& c) { c.msi_error_ppm = 1234; }, {}, 5 * kPicosPerSecond, 0, true},
};

class FastForwardTest : public NodeTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(FastForwardTest, SameAsPlainStepping) {
  const Record plain = run(GetParam(), false);
  const Record fast = run(GetParam(), true);
  EXPECT_EQ(plain.fast_forwarded, 0u);
  // Most of the node's time is idle: the comparison means something only if it was skipped.
  EXPECT_GT(fast.fast_forwarded, plain.instructions / 2);
  EXPECT_EQ(fast.instructions, plain.instructions);
  EXPECT_EQ(plain.wakes_skipped, 0u);
  // The delays' ticks are skipped too, not stepped: most of the ticks of the run.
  EXPECT_GT(fast.wakes_skipped, 0u);
  if (GetParam().mostly_asleep) {
    EXPECT_GT(fast.wakes_skipped, GetParam().length / kPicosPerMs / 2);
  }
  EXPECT_TRUE(fast.state == plain.state) << "registers or RAM differ at the end";
  EXPECT_EQ(fast.energy, plain.energy);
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
