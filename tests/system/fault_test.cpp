// The node under faults: it keeps its loop, one temperature line per pass, and never ends in a
// fault handler.
#include "node_fixture.h"

#include <cmath>
#include <cstdio>

namespace systest {
namespace {

class FaultTest : public NodeTest {
 protected:
  // Splits the console after the start-up lines into passes, each beginning at its temperature line.
  static std::vector<std::string> passes(const sim::Board& b) {
    std::vector<std::string> out;
    const std::string& c = b.console();
    const std::string marker = "Temperature:";
    for (auto pos = c.find(marker); pos != std::string::npos;) {
      const auto next = c.find(marker, pos + 1);
      out.push_back(c.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      pos = next;
    }
    return out;
  }

  // A pass lasts its 1000 ms delay, its console lines, and at most one send's bound (a few ms)
  // when the radio never answers.
  static constexpr double kPassWithSendBoundMs = 1020.0;
};

class AbsentRadioTest : public FaultTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(AbsentRadioTest, InitFailsAndTheLoopGoesOn) {
  sim::BoardConfig config;
  config.radio_present = false;
  config.absent_radio_miso = GetParam();
  auto board = boot(config);
  board->run_until(3 * kPicosPerSecond + 500 * kPicosPerMs);
  std::string expected = kInitFailed + kStarted;
  const std::string line = temperature_line("    23.4");
  for (int i = 0; i < 4; ++i) expected += line + kSendFailed + kDataSent;
  EXPECT_EQ(board->console(), expected);
  expect_period(*board, kPassWithSendBoundMs);
  expect_no_fault(*board);
}

INSTANTIATE_TEST_SUITE_P(MisoReads, AbsentRadioTest, ::testing::Values(std::uint8_t{0x00}, std::uint8_t{0xFF}),
                         [](const auto& info) {
                           return info.param ? std::string("AllOnes") : std::string("AllZeros");
                         });

// The radio's IRQ edge of one send never reaches PA9 and the line stays asserted: that send
// fails within a few milliseconds, and the next pass sends normally.
TEST_F(FaultTest, LostIrqEdgeFailsOneSendInBoundedTime) {
  auto board = boot();
  board->run_until(2 * kPicosPerSecond + 500 * kPicosPerMs);  // three good passes
  board->lose_next_irq_edge();
  board->run_until(5 * kPicosPerSecond + 500 * kPicosPerMs);

  const auto p = passes(*board);
  ASSERT_EQ(p.size(), 6u);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const bool failed = p[i].find(kSendFailed) != std::string::npos;
    EXPECT_EQ(failed, i == 3) << "pass " << i << ": " << p[i];
    EXPECT_NE(p[i].find(kDataSent), std::string::npos) << "pass " << i;
  }
  // The failed pass ends within the send's bound, not after a second.
  const auto temps = times_of(*board, "Temperature:");
  const auto sent = times_of(*board, "\rData sent!");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0] - temps[3], 20 * kPicosPerMs);
  expect_period(*board, kPassWithSendBoundMs);
  EXPECT_EQ(board->base_station()->packets().size(), 6u);  // the lost edge was the node's, not the air's
  expect_no_fault(*board);
}

// The base station sends to the node around the node's own sends: just before (the radio is
// still acknowledging when the send starts), during and after. The node drains what it receives,
// its own packets all get through, and the radio is never used outside its data sheet.
TEST_F(FaultTest, BaseStationSendingWhileTheNodeSends) {
  // The runs are deterministic: probes tell when the node sends (right after each temperature
  // line) and how long a base station packet takes to raise the node's interrupt.
  std::vector<Picos> line_times;
  {
    auto probe = boot();
    probe->run_until(10 * kPicosPerSecond + 500 * kPicosPerMs);
    line_times = times_of(*probe, "Temperature:");
  }
  ASSERT_EQ(line_times.size(), 11u);
  const Picos delay = base_send_to_node_interrupt();
  ASSERT_NE(delay, 0u);

  // When the node takes the base station's packet, from the end of its temperature line.
  const int arrival_us[] = {-500, -400, -300, -250, -200, -150, -100, -50, 0, 150, 300};
  sim::BoardConfig config;
  for (std::size_t i = 0; i < std::size(arrival_us); ++i) {
    const std::string text = "to node" + std::to_string(i % 10);  // the link's 8-byte payload width
    const Picos arrival = arrival_us[i] < 0 ? line_times[i] - Picos(-arrival_us[i]) * sim::kPicosPerUs
                                            : line_times[i] + Picos(arrival_us[i]) * sim::kPicosPerUs;
    config.base.sends.push_back({arrival - delay, std::vector<std::uint8_t>(text.begin(), text.end())});
  }
  auto board = boot(config);
  std::size_t payload_reads = 0;
  board->radio()->frame_ended.connect_forever(
      [&](const sim::SpiFrameRecord& f) { payload_reads += f.command == "R_RX_PAYLOAD"; });
  board->run_until(10 * kPicosPerSecond + 500 * kPicosPerMs);

  EXPECT_EQ(times_of(*board, "Temperature:").size(), 11u);
  EXPECT_EQ(board->console().find(kSendFailed), std::string::npos) << "a send of the node failed";
  EXPECT_EQ(board->base_station()->packets().size(), 11u) << "every pass's packet reached the base station";
  const auto& sent = board->base_station()->sent();
  ASSERT_EQ(sent.size(), 11u);
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(sent[i].acknowledged) << "the node's radio acknowledges pipe 0, packet " << i;
  EXPECT_EQ(payload_reads, 11u) << "the node drained every packet once";
  std::uint8_t rx[8] = {};
  ASSERT_TRUE(board->cpu().read_mem(*board->symbol("RXBuffer"), rx, sizeof rx));
  EXPECT_EQ(std::string(rx, rx + 8), "to node0");  // the last one, the 11th
  EXPECT_EQ(board->radio()->rx_fifo_count(), 0u);
  for (const auto& r : board->diagnostics().reports())
    EXPECT_EQ(r.category, sim::Category::Info) << sim::Diagnostics::format(r);
  expect_no_fault(*board);
}

// A power-on reset of the radio alone: sends fail until the driver has configured it again,
// then packets arrive again within two passes.
TEST_F(FaultTest, RadioResetMidRunIsRecovered) {
  auto board = boot();
  board->reset_radio_at(2 * kPicosPerSecond + 500 * kPicosPerMs);
  board->run_until(7 * kPicosPerSecond + 500 * kPicosPerMs);

  const auto p = passes(*board);
  ASSERT_EQ(p.size(), 8u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p[i].find(kSendFailed), std::string::npos) << i;
  EXPECT_NE(p[3].find(kSendFailed), std::string::npos) << "the first send after the reset cannot succeed";
  std::size_t first_good = 0;
  for (std::size_t i = 3; i < p.size() && !first_good; ++i)
    if (p[i].find(kSendFailed) == std::string::npos) first_good = i;
  ASSERT_NE(first_good, 0u) << "the node never sent again";
  EXPECT_LE(first_good, 5u) << "packets must arrive again within two passes";
  for (std::size_t i = first_good; i < p.size(); ++i) EXPECT_EQ(p[i].find(kSendFailed), std::string::npos) << i;

  const auto temps = times_of(*board, "Temperature:");
  std::size_t after_recovery = 0;
  for (const auto& pkt : board->base_station()->packets()) after_recovery += pkt.time > temps[first_good];
  EXPECT_EQ(after_recovery, p.size() - first_good);
  expect_period(*board, kPassWithSendBoundMs);
  expect_no_fault(*board);
}

// The IRQ line is armed during pin set-up, before main fills the radio handle: an edge in that
// window is dropped (no frame, no fault) and the radio still starts normally.
TEST_F(FaultTest, IrqEdgeBeforeTheRadioHandleIsFilledIsDropped) {
  auto board = boot();
  std::vector<sim::SpiFrameRecord> frames;
  board->radio()->frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
  const auto ext9_5_enabled = [&] { return (board->cpu().router().read(0xE000E100, 4) >> 23) & 1u; };
  while (!ext9_5_enabled() && board->clock().now() < 100 * kPicosPerMs) board->run_for(10 * sim::kPicosPerUs);
  ASSERT_TRUE(ext9_5_enabled());
  ASSERT_TRUE(board->console().empty()) << "the radio has not been started yet";
  auto& pa = board->mcu().gpio('A');
  pa.drive_pin(9, sim::PinDrive::Low);  // a glitch on the line
  EXPECT_NE(board->cpu().router().read(0x40010414, 4) & (1u << 9), 0u) << "EXTI PR1: line 9 pending";
  board->run_for(5 * sim::kPicosPerUs);
  EXPECT_EQ(board->cpu().router().read(0x40010414, 4) & (1u << 9), 0u) << "the interrupt was served";
  pa.drive_pin(9, sim::PinDrive::High);
  EXPECT_TRUE(frames.empty()) << "the event handler must not touch the radio before it is set up";
  for (const auto& f : frames) ADD_FAILURE() << sim::format_spi_frame(f);

  ASSERT_TRUE(run_until_lines(*board, 2, kPicosPerSecond));
  EXPECT_EQ(board->console().substr(0, kInitOk.size() + kStarted.size()), kInitOk + kStarted);
  EXPECT_EQ(frames.size(), 52u) << "only the radio's initialisation talked to it";
  expect_no_fault(*board);
}

// A conversion that never ends (here the converter's kernel clock is stopped) costs the loop its
// bounded wait and the line shows the last value read; the loop goes on at its pace.
TEST_F(FaultTest, ConversionThatNeverEndsShowsTheLastValue) {
  std::string error;
  auto profile = sim::TemperatureSensor::from_profile_text("0 10\n2.6 10\n2.6001 30\n", &error);
  ASSERT_TRUE(profile) << error;
  sim::BoardConfig config;
  config.sensor = *profile;
  auto board = boot(config);
  board->run_until(2500 * kPicosPerMs);  // three passes at 10 degrees
  constexpr std::uint32_t kRccCr = 0x40021000, kPllSai1On = 1u << 26;
  board->cpu().router().write(kRccCr, board->cpu().router().read(kRccCr, 4) & ~kPllSai1On, 4);
  ASSERT_EQ(board->mcu().rcc().adc_kernel_hz(), 0u);
  board->run_until(5500 * kPicosPerMs);

  const auto p = passes(*board);
  ASSERT_EQ(p.size(), 6u);
  for (const auto& pass : p) EXPECT_EQ(pass.substr(0, 33), temperature_line("    10.0")) << "the sensor reads 30 now";
  expect_period(*board, kPassWithSendBoundMs);
  EXPECT_GT(board->diagnostics().count_from("ADC1", sim::Category::GuestError), 0u)
      << "the converter model says why nothing converts";
  expect_no_fault(*board);
}

// The millisecond count started just before its wrap: delays still last 1000 ms across it.
TEST_F(FaultTest, DelaysKeepTheirLengthAcrossTheTickWrap) {
  auto board = boot();
  ASSERT_TRUE(run_until_lines(*board, 2, kPicosPerSecond));
  ASSERT_TRUE(board->write_symbol_u32("uwTick", 0xFFFFFFFFu - 1500));
  board->run_until(6 * kPicosPerSecond + 500 * kPicosPerMs);
  const auto tick = board->read_symbol_u32("uwTick");
  ASSERT_TRUE(tick);
  EXPECT_LT(*tick, 10000u) << "the count has wrapped";
  EXPECT_EQ(times_of(*board, "Temperature:").size(), 7u);
  EXPECT_EQ(board->console().find(kSendFailed), std::string::npos);
  expect_period(*board);
  expect_no_fault(*board);
}

// SPI1's bus clock switched off under the running firmware: every transfer times out. The
// waits run with interrupts held (the tick stands still), yet each lasts its 1000 ms time-out,
// counted on the core's cycle counter, and the loop goes on with a failed send each pass.
TEST_F(FaultTest, DeadSpiBusCostsEachTransferItsTimeOutAndNoMore) {
  constexpr std::uint32_t kRccApb2enr = 0x4002'1060, kSpi1en = 1u << 12;
  auto board = boot();
  board->run_until(2 * kPicosPerSecond + 500 * kPicosPerMs);
  auto& bus = board->cpu().router();
  bus.write(kRccApb2enr, bus.read(kRccApb2enr, 4) & ~kSpi1en, 4);
  const std::size_t before = board->console_lines().total();
  board->run_until(17 * kPicosPerSecond + 500 * kPicosPerMs);  // two whole passes on the dead bus
  const auto starts = times_of(*board, "Temperature:");
  ASSERT_GE(starts.size(), 6u);
  for (std::size_t i = 3; i + 1 < starts.size(); ++i) {
    const double pass_ms = sim::to_ms(starts[i + 1] - starts[i]);
    // The 1000 ms delay plus whole seconds of transfer time-outs, each within 1 % of its time.
    const double timeouts = (pass_ms - 1000.0) / 1000.0;
    EXPECT_NEAR(timeouts, std::round(timeouts), 0.05) << pass_ms << " ms";
    EXPECT_LE(pass_ms, 8000.0);
  }
  EXPECT_GT(board->console_lines().total(), before);
  expect_no_fault(*board);
}

}  // namespace
}  // namespace systest
