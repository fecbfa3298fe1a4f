// What a user sees on the console: the start-up lines, then one temperature line and one
// "Data sent!" per pass, once a second, matching the sensor.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "node_fixture.h"
#include "scenario/runner.h"

namespace systest {
namespace {

class ConsoleTest : public NodeTest {};

TEST_F(ConsoleTest, StartUpLinesThenTemperatureAndDataSentEveryPass) {
  sim::BoardConfig config;
  config.sensor = sim::TemperatureSensor::counts(290);  // 23.4 degrees
  auto board = boot(config);
  board->run_until(5 * kPicosPerSecond + 500 * kPicosPerMs);

  std::string expected = kInitOk + kStarted;
  const std::string pass = temperature_line("    23.4") + kDataSent;
  for (int i = 0; i < 6; ++i) expected += pass;
  EXPECT_EQ(board->console(), expected);
  expect_no_fault(*board);
}

// A scenario types on the console: each byte reaches USART2's receiver a 115200 baud frame after
// the one before, and the step ends with the last. This firmware never reads, so the first byte
// waits in RDR and the others overrun (information, with the byte lost).
TEST_F(ConsoleTest, AScenarioTypesOnTheConsoleAsAHostAt115200Baud) {
  auto board = boot();
  const auto scenario = sim::scenario::load_scenario_text(
      "name: typing\nversion: 1\nsteps:\n  - wait-serial: 'Application has started!'\n"
      "  - write-serial: [65, 66]\n  - write-serial: 'C'\n  - delay: 1ms\n",
      "typing.yaml");
  sim::scenario::Runner runner(*board, {});
  runner.run(&scenario);
  const auto& results = runner.results();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_EQ(r.outcome, sim::scenario::Outcome::Passed) << r.name << ": " << r.message;
  // Events land at the core's next instruction boundary: within a microsecond, a hundredth of a frame.
  constexpr double kFrame = 1e12 * 10 / 115200, kWithin = 1e6;  // 86.8 us
  EXPECT_NEAR(double(results[1].end - results[1].start), 2 * kFrame, kWithin);
  EXPECT_NEAR(double(results[2].end - results[2].start), kFrame, kWithin);
  std::vector<std::pair<Picos, std::string>> overruns;
  for (const auto& r : board->diagnostics().reports())
    if (r.source == "USART2" && r.message.find("receive overrun") != std::string::npos)
      overruns.emplace_back(r.time, r.message);
  ASSERT_EQ(overruns.size(), 2u);
  EXPECT_NEAR(double(overruns[0].first - results[1].start), 2 * kFrame, kWithin);
  EXPECT_NE(overruns[0].second.find("0x42 lost"), std::string::npos) << overruns[0].second;
  EXPECT_NEAR(double(overruns[1].first - results[2].start), kFrame, kWithin);
  EXPECT_NE(overruns[1].second.find("0x43 lost"), std::string::npos) << overruns[1].second;
}

TEST_F(ConsoleTest, LoopPeriodStaysWithin1000To1010Ms) {
  for (bool base : {true, false}) {
    SCOPED_TRACE(base ? "base station present" : "no base station");
    sim::BoardConfig config;
    config.base_station = base;
    auto board = boot(config);
    board->run_until(8 * kPicosPerSecond);
    ASSERT_GE(times_of(*board, "Temperature:").size(), 7u);
    expect_period(*board);
  }
}

// Each line shows the sample taken in its own pass, for counts across the converter's range.
TEST_F(ConsoleTest, TemperatureLineMatchesTheSensor) {
  struct Case {
    std::uint16_t counts;
    const char* payload;
  };
  const Case cases[] = {{0, "     0.0"}, {124, "    10.0"}, {290, "    23.4"}, {4095, "   330.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    sim::BoardConfig config;
    config.sensor = sim::TemperatureSensor::counts(c.counts);
    auto board = boot(config);
    board->run_until(1500 * kPicosPerMs);
    const auto lines = texts(*board);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], temperature_line(c.payload));
  }
}

// A sensor that changes between passes shows up in the very pass that sampled it, not one later.
TEST_F(ConsoleTest, EachLineShowsTheSampleOfItsOwnPass) {
  std::string error;
  auto profile = sim::TemperatureSensor::from_profile_text("0 10\n1.5 10\n1.5001 30\n2.5 30\n2.5001 50\n", &error);
  ASSERT_TRUE(profile) << error;
  sim::BoardConfig config;
  config.sensor = *profile;
  auto board = boot(config);
  board->run_until(3500 * kPicosPerMs);
  std::vector<std::pair<Picos, std::string>> readings;
  for (const auto& line : board->console_lines())
    if (line.text.rfind("Temperature:", 0) == 0) readings.emplace_back(line.time, line.text.substr(15, 8));
  ASSERT_GE(readings.size(), 4u);
  for (const auto& [time, payload] : readings) {
    // The line leaves the port about 3 ms after its sample; no pass sits within that of a step.
    const Picos sampled = time - 3 * kPicosPerMs;
    const char* expected = sampled < 1500 * kPicosPerMs   ? "    10.0"
                           : sampled < 2500 * kPicosPerMs ? "    30.0"
                                                          : "    50.0";
    EXPECT_EQ(payload, expected) << "line at " << sim::to_ms(time) << " ms";
  }
}

// The same image and options give the same run: console bytes and their times, packets on the
// air and their times, and the instruction count.
TEST_F(ConsoleTest, TwoRunsWithTheSameOptionsAreIdentical) {
  struct Run {
    std::vector<sim::ConsoleLine> lines;
    std::vector<std::pair<Picos, std::string>> packets;
    std::uint64_t instructions = 0;
  };
  auto run = [&] {
    sim::BoardConfig config;
    config.loss_rate = 0.3;  // the air's randomness is seeded too
    config.seed = 7;
    config.base.sends.push_back({1200 * kPicosPerMs, {'t', 'o', ' ', 'n', 'o', 'd', 'e', '!'}});
    auto board = boot(config);
    board->run_until(3 * kPicosPerSecond + 200 * kPicosPerMs);
    Run r;
    r.lines.assign(board->console_lines().begin(), board->console_lines().end());
    for (const auto& p : board->base_station()->packets())
      r.packets.emplace_back(p.time, std::string(p.payload.begin(), p.payload.end()));
    r.instructions = board->cpu().instructions();
    return r;
  };
  const Run a = run();
  const Run b = run();
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    EXPECT_EQ(a.lines[i].text, b.lines[i].text) << i;
    EXPECT_EQ(a.lines[i].time, b.lines[i].time) << i;
  }
  EXPECT_EQ(a.packets, b.packets);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_GE(a.lines.size(), 8u);
}

// The payload is rendered without the formatter's float conversion, which was the heap's one
// user: a run with packets from the base station must stay within the recorded heap peak the
// region is sized from, and no request may be refused.
TEST_F(ConsoleTest, FormattingStaysWithinTheHeap) {
  sim::BoardConfig config;
  config.base.sends.push_back({1300 * kPicosPerMs, {'h', 'e', 'a', 'p', '.', '.', '.', '.'}});
  auto board = boot(config);
  board->run_until(3 * kPicosPerSecond);
  const auto high_water = board->read_symbol_u32("heap_high_water");
  ASSERT_TRUE(high_water);
  const auto base = board->symbol("__heap_base");
  const auto limit = board->symbol("__heap_limit");
  ASSERT_TRUE(base && limit);
  RecordProperty("heap_high_water_bytes", static_cast<int>(*high_water));
  std::printf("heap in use at its highest: %u of %u bytes\n", *high_water, *limit - *base);
  EXPECT_LE(*high_water, *limit - *base);
  EXPECT_LE(*high_water, std::uint32_t{RECORDED_HEAP_PEAK}) << "measured_peaks.cmake is out of date";
  EXPECT_EQ(board->read_symbol_u32("heap_refusals"), 0u) << "a request did not fit in the heap";
  EXPECT_EQ(times_of(*board, "Temperature:").size(), 3u);
  expect_no_fault(*board);
}

// Start-up fills the stack with __stack_fill, so the lowest word that lost it marks the deepest use.
// The deepest path is the radio's interrupt (a packet from the base station) landing at the
// loop's own deepest point, inside printf's formatter; the interrupt also stacks FP state.
// Runs are deterministic, so two probes find that point and the delay from the base station's
// send to the node's interrupt, and the sends are then swept across it.
TEST_F(ConsoleTest, StackKeepsAMarginWithTheRadioInterruptOnTopOfTheConversion) {
  Picos line_end = 0;  // the second pass's temperature line
  {
    auto probe = boot();
    probe->run_until(1100 * kPicosPerMs);
    const auto lines = times_of(*probe, "Temperature:");
    ASSERT_EQ(lines.size(), 2u);
    line_end = lines[1];
  }
  // The line takes about 2.9 ms to send; the conversion comes just before it.
  Picos deepest_at = 0;
  {
    auto probe = boot();
    probe->run_until(line_end - 4 * kPicosPerMs);
    std::uint32_t lowest_sp = 0xFFFFFFFF;
    while (probe->clock().now() < line_end - 2 * kPicosPerMs) {
      probe->run_for(sim::kPicosPerUs);
      const std::uint32_t sp = probe->cpu().reg(UC_ARM_REG_SP);
      if (probe->cpu().ipsr() == 0 && sp < lowest_sp) {
        lowest_sp = sp;
        deepest_at = probe->clock().now();
      }
    }
  }
  ASSERT_NE(deepest_at, 0u);
  const Picos delay = base_send_to_node_interrupt();
  ASSERT_NE(delay, 0u) << "the node's radio interrupt was not seen";

  const std::vector<std::uint8_t> packet = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  std::uint32_t worst = 0, region = 0;
  for (int offset_us = -8; offset_us <= 8; offset_us += 2) {
    sim::BoardConfig config;
    const Picos arrival = offset_us < 0 ? deepest_at - Picos(-offset_us) * sim::kPicosPerUs
                                        : deepest_at + Picos(offset_us) * sim::kPicosPerUs;
    config.base.sends.push_back({arrival - delay, packet});
    auto board = boot(config);
    board->run_until(deepest_at + 10 * kPicosPerMs);
    const auto limit = board->symbol("__stack_limit");
    const auto top = board->symbol("__initial_sp");
    const auto fill = board->symbol("__stack_fill");
    ASSERT_TRUE(limit && top && fill);
    region = *top - *limit;
    std::uint32_t deepest = *top;
    for (std::uint32_t a = *limit; a < *top; a += 4) {
      if (board->cpu().read_u32(a) != *fill) {
        deepest = a;
        break;
      }
    }
    worst = std::max(worst, *top - deepest);
    ASSERT_EQ(board->base_station()->sent().size(), 1u);
    EXPECT_TRUE(board->base_station()->sent()[0].acknowledged) << offset_us;
    expect_no_fault(*board);
  }
  RecordProperty("stack_used_bytes", static_cast<int>(worst));
  std::printf("stack in use at its deepest: %u of %u bytes\n", worst, region);
  // The region is sized from the recorded peak; keep room for one more basic frame.
  EXPECT_GE(region - worst, 32u) << "less than 32 bytes of stack left";
  EXPECT_LE(worst, std::uint32_t{RECORDED_STACK_PEAK}) << "deeper than measured_peaks.cmake says";
}

// Runs until the core is about to execute the first instruction of `name`.
bool run_to(sim::Board& b, const char* name) {
  const auto target = b.symbol(name);
  if (!target) return false;
  const std::uint32_t at = *target & ~1u;
  for (int i = 0; i < 1'000'000 && (b.cpu().pc() & ~1u) != at && b.clock().now() < kPicosPerSecond; ++i) b.run_for(1);
  return (b.cpu().pc() & ~1u) == at;
}

// The deepest stack use over a whole run, not at one chosen moment: as main starts (start-up has
// just zeroed the region and nothing is on it yet) the whole stack region is filled with a
// pattern; after several seconds of passes, with the base station's packets landing at different
// points of them, the lowest word that lost the pattern marks the deepest the stack ever went.
// The stack pointer at every exception entry over the run must lie within what the pattern shows.
TEST_F(ConsoleTest, StackWatchOverAWholeRunKeepsAMargin) {
  sim::BoardConfig config;
  for (int i = 0; i < 8; ++i) {
    const Picos at = Picos(300 + 1117 * i) * kPicosPerMs;  // a different point of each pass
    config.base.sends.push_back({at, {'w', 'a', 't', 'c', 'h', '.', '.', static_cast<std::uint8_t>('0' + i)}});
  }
  auto board = boot(config);
  const auto limit = board->symbol("__stack_limit");
  const auto top = board->symbol("__initial_sp");
  const auto fill = board->symbol("__stack_fill");
  ASSERT_TRUE(limit && top && fill);
  const std::uint32_t kPattern = *fill;  // the firmware's own guard reads the same word
  ASSERT_TRUE(run_to(*board, "main"));
  ASSERT_EQ(board->cpu().reg(UC_ARM_REG_SP), *top) << "something is on the stack before main";
  for (std::uint32_t a = *limit; a < *top; a += 4) board->cpu().write_u32(a, kPattern);

  std::uint32_t lowest_entry_sp = *top;
  std::size_t entries = 0;
  board->exception_entered.connect_forever([&](unsigned) {
    ++entries;
    lowest_entry_sp = std::min(lowest_entry_sp, board->cpu().reg(UC_ARM_REG_SP));
  });
  board->run_until(9 * kPicosPerSecond);
  expect_no_fault(*board);
  EXPECT_EQ(board->base_station()->sent().size(), 8u);
  EXPECT_EQ(times_of(*board, "Temperature:").size(), 9u) << "the loop ran the whole time";
  ASSERT_GT(entries, 0u);

  std::uint32_t deepest = *top;
  for (std::uint32_t a = *limit; a < *top; a += 4) {
    if (board->cpu().read_u32(a) != kPattern) {
      deepest = a;
      break;
    }
  }
  const std::uint32_t region = *top - *limit;
  const std::uint32_t used = *top - deepest;
  RecordProperty("stack_used_bytes_whole_run", static_cast<int>(used));
  std::printf("stack in use over a whole run: %u of %u bytes (lowest SP at an exception entry: %u below the top)\n",
              used, region, *top - lowest_entry_sp);
  EXPECT_LE(deepest, lowest_entry_sp) << "an exception entry went deeper than the pattern shows";
  EXPECT_GE(region - used, 32u) << "less than 32 bytes of stack left";
  EXPECT_LE(used, std::uint32_t{RECORDED_STACK_PEAK}) << "deeper than measured_peaks.cmake says";
  // The firmware's own check, made once a pass, saw the same fill: never deeper than the whole
  // run, and no overflow.
  const auto own_peak = board->read_symbol_u32("stack_peak_bytes");
  ASSERT_TRUE(own_peak);
  EXPECT_GT(*own_peak, 0u);
  EXPECT_LE(*own_peak, used);
  EXPECT_EQ(board->read_symbol_u32("stack_overflowed"), 0u);
  EXPECT_EQ(times_of(*board, "Stack overflow!").size(), 0u);
}

// An overflow is caught: a word of the guard band at the bottom of the stack region losing the
// fill (as a stack that ran that deep leaves it) is reported on the console at the end of that
// pass, once, and the loop goes on. A word just above the band is only a deeper peak.
TEST_F(ConsoleTest, StackGuardReportsAnOverwrittenGuardBandOnce) {
  struct Case {
    std::uint32_t offset;  // from __stack_limit
    bool overflow;
  };
  for (const Case c : {Case{0, true}, Case{28, true}, Case{32, false}}) {
    SCOPED_TRACE(c.offset);
    auto board = boot();
    board->run_until(1500 * kPicosPerMs);  // in the second pass's delay
    const auto limit = board->symbol("__stack_limit");
    const auto top = board->symbol("__initial_sp");
    ASSERT_TRUE(limit && top);
    ASSERT_EQ(board->read_symbol_u32("stack_overflowed"), 0u);
    board->cpu().write_u32(*limit + c.offset, 0x12345678u);
    board->run_until(4500 * kPicosPerMs);
    EXPECT_EQ(board->read_symbol_u32("stack_overflowed"), c.overflow ? 1u : 0u);
    EXPECT_EQ(board->read_symbol_u32("stack_peak_bytes"), *top - *limit - c.offset);
    const auto reports = times_of(*board, "Stack overflow!");
    ASSERT_EQ(reports.size(), c.overflow ? 1u : 0u);
    if (c.overflow) {
      // Right after the third pass's "Data sent!", the first pass to see it.
      const auto sent = times_of(*board, "Data sent!");
      ASSERT_GE(sent.size(), 3u);
      EXPECT_GT(reports[0], sent[2]);
      EXPECT_LT(reports[0], sent[2] + 5 * kPicosPerMs);
    }
    EXPECT_EQ(times_of(*board, "Temperature:").size(), 5u) << "the loop goes on";
    expect_no_fault(*board);
  }
}

// The firmware's own printf, on the image: one formatter call into a 128-byte buffer, then each
// character through fputc to the console; a longer text is cut to 127 characters and printf
// returns the number sent. The core is sent into printf while the loop waits in its delay, with
// the format in the radio's transmit buffer (which the driver never uses) and the return address
// on a branch-to-self placed after it.
TEST_F(ConsoleTest, FirmwarePrintfCutsATextAt127Characters) {
  struct Case {
    const char* format;  // renders the number 7 zero-padded to the width
    std::size_t shown;   // characters on the console, and printf's result
    bool whole;          // the text went out whole (ends in the 7), not cut
  };
  const Case cases[] = {{"%0126d", 126, true}, {"%0127d", 127, true}, {"%0128d", 127, false}, {"%0200d", 127, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto board = boot();
    board->run_until(500 * kPicosPerMs);
    while (board->cpu().ipsr() != 0) board->run_for(1);
    const auto buffer = board->symbol("TXBuffer");
    const auto printf_at = board->symbol("printf");
    ASSERT_TRUE(buffer && printf_at);
    const std::string format = c.format;
    ASSERT_TRUE(board->cpu().write_mem(*buffer, format.c_str(), format.size() + 1));
    const std::uint32_t spin = (*buffer + 16) & ~3u;
    const std::uint16_t branch_to_self = 0xE7FE;
    ASSERT_TRUE(board->cpu().write_mem(spin, &branch_to_self, sizeof branch_to_self));

    const std::size_t console_before = board->console().size();
    auto& cpu = board->cpu();
    cpu.set_reg(UC_ARM_REG_SP, (cpu.reg(UC_ARM_REG_SP) - 64) & ~7u);
    cpu.set_reg(UC_ARM_REG_R0, *buffer);
    cpu.set_reg(UC_ARM_REG_R1, 7);
    cpu.set_reg(UC_ARM_REG_LR, spin | 1u);
    cpu.set_reg(UC_ARM_REG_PC, *printf_at | 1u);
    board->run_for(40 * kPicosPerMs);

    EXPECT_EQ(cpu.pc() & ~1u, spin) << "printf did not return";
    EXPECT_EQ(cpu.reg(UC_ARM_REG_R0), c.shown) << "printf's result";
    const std::string expected = c.whole ? std::string(c.shown - 1, '0') + "7" : std::string(c.shown, '0');
    EXPECT_EQ(board->console().substr(console_before), expected);
    EXPECT_TRUE(cpu.faults().empty());
  }
}

TEST_F(ConsoleTest, HeapAndStackFollowTheDataInTheMap) {
  std::ifstream in(FIRMWARE_MAP);
  ASSERT_TRUE(in) << FIRMWARE_MAP;
  std::stringstream text;
  text << in.rdbuf();
  const std::string map = text.str();
  auto symbol_in_map = [&](const std::string& name) -> std::uint64_t {
    std::smatch m;
    const std::regex re("(0x[0-9a-f]+)\\s+" + name + " = \\.");
    if (!std::regex_search(map, m, re)) {
      ADD_FAILURE() << name << " not in the map";
      return 0;
    }
    return std::stoull(m[1].str(), nullptr, 16);
  };
  const auto bss_end = symbol_in_map("__bss_end");
  const auto heap_base = symbol_in_map("__heap_base");
  const auto heap_limit = symbol_in_map("__heap_limit");
  const auto initial_sp = symbol_in_map("__initial_sp");
  EXPECT_LE(bss_end, heap_base);
  EXPECT_LT(heap_base - bss_end, 8u);  // packed: only alignment between them
  // Each region holds its recorded peak with the stated margin.
  EXPECT_GE((heap_limit - heap_base) * 100, std::uint64_t{RECORDED_HEAP_PEAK} * (100 + RAM_MARGIN_PERCENT));
  EXPECT_GE((initial_sp - heap_limit) * 100, std::uint64_t{RECORDED_STACK_PEAK} * (100 + RAM_MARGIN_PERCENT));
  EXPECT_LT(initial_sp - heap_limit - RECORDED_STACK_PEAK, 512u) << "far more stack than measured";

  // The image agrees: the stack pointer starts at the top of the stack region.
  auto board = boot();
  EXPECT_EQ(board->cpu().read_u32(0x08000000), initial_sp);
}

}  // namespace
}  // namespace systest
