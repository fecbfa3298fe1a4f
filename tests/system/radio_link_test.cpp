// The radio link end to end: the node's packets reach the base station, the radio is configured
// as the link needs, and a missing acknowledgement is reported on the console.
#include "node_fixture.h"

#include <algorithm>

#include "../sim/case_name.h"

namespace systest {
namespace {

class RadioLinkTest : public NodeTest {};

TEST_F(RadioLinkTest, BaseStationReceivesTheConsolePayloadEveryPass) {
  sim::BoardConfig config;
  config.sensor = sim::TemperatureSensor::degrees(21.7);
  auto board = boot(config);
  board->run_until(4 * kPicosPerSecond + 500 * kPicosPerMs);

  const auto lines = times_of(*board, "Temperature:");
  const auto& packets = board->base_station()->packets();
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(packets.size(), lines.size());
  const std::string payload = "    21.7";  // 269 counts
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(std::string(packets[i].payload.begin(), packets[i].payload.end()), payload) << "packet " << i;
    // Each packet goes out right after its console line, before the next pass.
    EXPECT_GT(packets[i].time, lines[i]);
    EXPECT_LT(packets[i].time, lines[i] + 10 * kPicosPerMs);
  }
  EXPECT_EQ(board->console().find(kSendFailed), std::string::npos);
}

// Read the radio's own registers once the node is listening between two passes.
TEST_F(RadioLinkTest, RadioHoldsTheLinkConfigurationAfterInit) {
  auto board = boot();
  ASSERT_TRUE(run_until_lines(*board, 2, kPicosPerSecond));
  ASSERT_EQ(board->console_lines()[0].text, kInitOk);
  board->run_for(500 * kPicosPerMs);
  auto& radio = *board->radio();
  struct Reg {
    std::uint8_t addr;
    std::uint8_t mask;
    std::uint8_t value;
    const char* name;
  };
  const Reg table[] = {
      {0x00, 0x7F, 0x0F, "CONFIG: PRIM_RX, PWR_UP, 2-byte CRC, every event on IRQ"},
      {0x01, 0x3F, 0x01, "EN_AA: pipe 0 only"},
      {0x02, 0x01, 0x01, "EN_RXADDR: pipe 0"},
      {0x03, 0x03, 0x03, "SETUP_AW: 5 bytes"},
      {0x04, 0xFF, 0x30, "SETUP_RETR: ARD 3, ARC 0"},
      {0x05, 0xFF, 0x55, "RF_CH: 85"},
      {0x06, 0x28, 0x08, "RF_SETUP: 2 Mbit/s"},
      {0x06, 0x06, 0x06, "RF_SETUP: output power as after reset"},
      {0x07, 0x70, 0x00, "STATUS: no event pending"},
      {0x11, 0xFF, 0x08, "RX_PW_P0: 8"},
      {0x1C, 0x01, 0x01, "DYNPD: pipe 0"},
      {0x1D, 0x07, 0x07, "FEATURE: EN_DPL, EN_ACK_PAY, EN_DYN_ACK"},
  };
  for (const auto& r : table) EXPECT_EQ(radio.reg(r.addr) & r.mask, r.value) << r.name;
  const std::array<std::uint8_t, 5> address = {0x55, 0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(radio.addr_reg(0x0A), address) << "RX_ADDR_P0";
  EXPECT_EQ(radio.addr_reg(0x10), address) << "TX_ADDR";
  EXPECT_EQ(radio.state(), sim::Nrf24l01p::State::Rx);
}

TEST_F(RadioLinkTest, BusyIsClearAfterEveryPassAndTheRadioIsUsedWithinItsDataSheet) {
  auto board = boot();
  const auto busy_addr = board->symbol("myNRF");
  ASSERT_TRUE(busy_addr);
  std::size_t checked = 0;
  while (board->clock().now() < 4 * kPicosPerSecond) {
    const auto before = board->console_lines().size();
    board->run_for(kPicosPerMs);
    if (board->console_lines().size() > before && board->console_lines().back().text == kDataSent) {
      std::uint8_t busy = 0xEE;
      ASSERT_TRUE(board->cpu().read_mem(*busy_addr + kBusyOffset, &busy, 1));
      EXPECT_EQ(busy, 0) << "after pass " << checked;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 4u);
  for (const auto& r : board->diagnostics().reports())
    EXPECT_EQ(r.category, sim::Category::Info) << sim::Diagnostics::format(r);
}

// The node's radio says once, when it first goes on the air, what its channel and address mean
// on a real board; the base station's radio, the simulator's own, says nothing.
TEST_F(RadioLinkTest, TheRadioSaysOnceWhatItsSettingsMeanOnARealDeployment) {
  auto board = boot();
  board->run_until(3 * kPicosPerSecond);
  std::vector<std::string> notes;
  for (const auto& r : board->diagnostics().reports())
    if (r.message.find("MHz") != std::string::npos || r.message.find("preamble") != std::string::npos) {
      EXPECT_EQ(r.category, sim::Category::Info);
      EXPECT_EQ(r.source, "node radio");
      EXPECT_LT(r.time, 10 * kPicosPerMs) << "said when the radio starts, not later";
      notes.push_back(r.message);
    }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "channel 85 is 2485 MHz, above the 2.4 GHz ISM band's upper edge of 2483.5 MHz in most regions");
  EXPECT_EQ(notes[1],
            "address 55 55 55 55 55 continues the preamble's toggling, which the data sheet says raises the packet "
            "error rate");
}

// The transfer keeps the SPI's FIFO ahead of the bus: within every frame of the start-up and of a
// pass with a packet from the base station (the event handler's frames too), each byte starts the
// instant the previous one ends, without waiting for the core, under either timing (the end of a
// byte is served at its own time even when the core passes it inside a block), and chip select
// rises only after the last byte is done.
class RadioFifoTest : public NodeTest, public ::testing::WithParamInterface<sim::Cpu::Timing> {};

TEST_P(RadioFifoTest, EveryFrameGoesOutBackToBackFromTheFifo) {
  sim::BoardConfig config;
  config.timing = GetParam();
  config.base.sends.push_back({1200 * kPicosPerMs, {'f', 'i', 'f', 'o', '.', '.', '.', '.'}});
  auto board = boot(config);
  std::vector<sim::SpiByte> bytes;
  std::vector<sim::SpiFrameRecord> frames;
  board->mcu().spi1().byte_shifted.connect_forever([&](const sim::SpiByte& b) { bytes.push_back(b); });
  board->radio()->frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
  board->run_until(1300 * kPicosPerMs);
  ASSERT_EQ(board->radio()->reg(0x17) & 0x01, 0x01) << "the base station's packet was not read out";

  std::size_t next = 0, multi = 0;
  for (const auto& f : frames) {
    std::vector<sim::SpiByte> in;
    for (; next < bytes.size() && bytes[next].start < f.end; ++next)
      if (bytes[next].start >= f.start) in.push_back(bytes[next]);
    ASSERT_EQ(in.size(), f.mosi.size()) << sim::format_spi_frame(f);
    multi += in.size() > 1;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const Picos end_of_previous = in[i - 1].start + 8 * in[i - 1].bit_period;
      EXPECT_EQ(in[i].start, end_of_previous) << "byte " << i << " of " << sim::format_spi_frame(f);
    }
    if (!in.empty()) {
      EXPECT_GE(f.end, in.back().start + 8 * in.back().bit_period) << sim::format_spi_frame(f);
    }
  }
  EXPECT_GT(multi, 60u);
  std::size_t payload_reads = 0;
  for (const auto& f : frames) payload_reads += f.command == "R_RX_PAYLOAD" && f.mosi.size() == 9;
  EXPECT_EQ(payload_reads, 1u);
}

INSTANTIATE_TEST_SUITE_P(Timings, RadioFifoTest, ::testing::ValuesIn(kTimings), test_names::ByPrint());

// A send still marked under way is skipped: no packet, no failure line, "Data sent!" all the same.
TEST_F(RadioLinkTest, PassWithBusySetSkipsTheSend) {
  auto board = boot();
  board->run_until(1500 * kPicosPerMs);  // two passes sent
  ASSERT_EQ(board->base_station()->packets().size(), 2u);
  const std::uint8_t busy = 1;
  ASSERT_TRUE(board->cpu().write_mem(*board->symbol("myNRF") + kBusyOffset, &busy, 1));
  const auto before = board->console().size();
  board->run_until(3500 * kPicosPerMs);
  EXPECT_EQ(board->base_station()->packets().size(), 2u) << "nothing more went on the air";
  const std::string line = temperature_line("    23.4");
  EXPECT_EQ(board->console().substr(before), line + kDataSent + line + kDataSent);
}

// With nothing on the air to acknowledge, every send fails and says so, and the loop keeps time.
TEST_F(RadioLinkTest, NoBaseStationReportsEveryFailedSend) {
  sim::BoardConfig config;
  config.base_station = false;
  config.sensor = sim::TemperatureSensor::counts(124);
  auto board = boot(config);
  board->run_until(3 * kPicosPerSecond + 500 * kPicosPerMs);
  std::string expected = kInitOk + kStarted;
  for (int i = 0; i < 4; ++i) expected += temperature_line("    10.0") + kSendFailed + kDataSent;
  EXPECT_EQ(board->console(), expected);
  expect_no_fault(*board);
}

// A base station that listens but does not acknowledge looks the same to the node.
TEST_F(RadioLinkTest, UnacknowledgedPacketsStillReachTheListener) {
  sim::BoardConfig config;
  config.base.acknowledge = false;
  auto board = boot(config);
  board->run_until(2 * kPicosPerSecond + 500 * kPicosPerMs);
  EXPECT_EQ(board->base_station()->packets().size(), 3u);
  const auto& c = board->console();
  std::size_t failures = 0;
  for (auto pos = c.find(kSendFailed); pos != std::string::npos; pos = c.find(kSendFailed, pos + 1)) ++failures;
  EXPECT_EQ(failures, 3u);
}

}  // namespace
}  // namespace systest
