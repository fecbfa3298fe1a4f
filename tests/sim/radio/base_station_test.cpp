// The base station against a node radio driven the way the node's firmware drives it: start-up
// with CE already high, each send as CE low / PTX / payload / CE high, and the IRQ handling of
// RX_DR, TX_DS and MAX_RT (flush and power cycle).
#include "devices/base_station.h"

#include <gtest/gtest.h>

#include "spi_master.h"

namespace radio_test {
namespace {

const std::vector<std::uint8_t> kReading{' ', ' ', ' ', ' ', '2', '3', '.', '4'};

// A node is used in a fixed order: init() once, then start_send(), wait_irq() and handle_irq() for
// each packet. handle_irq() leaves the radio listening with CE high, and start_send() takes it
// from there.
class Node {
 public:
  Node(sim::Scheduler& clock, sim::Diagnostics& diag, sim::Air& air)
      : clock_(clock), chip(clock, diag, air, "node"), spi(clock, chip) {}

  void init() {
    chip.set_ce(true);  // pin set-up leaves CE high
    spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) | 0x02));
    while (!(spi.read(reg::CONFIG) & 0x02)) {}
    spi.write(reg::RX_PW_P0, 8);
    // Pipe 0 gets the same address as TX_ADDR because the acknowledgement comes back on that
    // address; with different ones, each send would end in MAX_RT.
    spi.write(reg::RX_ADDR_P0, std::vector<std::uint8_t>(5, 0x55));
    spi.write(reg::TX_ADDR, std::vector<std::uint8_t>(5, 0x55));
    spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) | 0x0C));  // EN_CRC, CRCO; IRQs on
    spi.write(reg::SETUP_AW, 0x03);
    spi.write(reg::RF_CH, 85);
    // Clears both data rate bits and sets the one for 2 Mbit/s; the other bits of the register are
    // kept.
    spi.write(reg::RF_SETUP, static_cast<std::uint8_t>((spi.read(reg::RF_SETUP) & ~0x28) | 0x08));
    // Retransmit delay (3 + 1) x 250 us = 1000 us and no retries, so a single missed ACK raises
    // MAX_RT.
    spi.write(reg::SETUP_RETR, 0x30);
    // Enables the dynamic payload feature, which DYNPD below depends on.
    spi.write(reg::FEATURE, 0x07);
    spi.write(reg::EN_RXADDR, static_cast<std::uint8_t>(spi.read(reg::EN_RXADDR) | 0x01));
    spi.write(reg::DYNPD, 0x01);
    spi.write(reg::EN_AA, 0x01);
    spi.write(reg::STATUS, static_cast<std::uint8_t>(spi.read(reg::STATUS) | 0x70));
    // Receive mode is chosen only after address, channel and rate are set, since CE is already
    // high and the radio may start to listen with whatever is configured.
    spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) | 0x01));
    spi.command(cmd::FLUSH_RX);
  }
  // Returns the time CE went high.
  Picos start_send(const std::vector<std::uint8_t>& payload) {
    // CE goes low before the switch to transmit and high only once the payload is loaded. The time
    // is read last, so it leaves out the SPI traffic before it.
    chip.set_ce(false);
    spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) & ~0x01));
    spi.payload(cmd::W_TX_PAYLOAD, payload);
    const Picos t = clock_.now();
    chip.set_ce(true);
    return t;
  }
  // Runs the clock until the IRQ pin is low (or `limit` passes); returns when it fell.
  std::optional<Picos> wait_irq(Picos limit) {
    const Picos end = clock_.now() + limit;
    // Steps one event at a time so that the clock stops exactly at the event that pulled the pin
    // low. An event after the limit is not run, and an empty queue ends the wait as well. If the
    // pin is low on entry, the current time is returned at once.
    while (chip.irq_level()) {
      auto next = clock_.next_time();
      if (!next || *next > end) return std::nullopt;
      clock_.run_next();
    }
    return clock_.now();
  }
  // The firmware's event handler.
  std::uint8_t handle_irq() {
    // The branches test this copy, not the chip. Writing s back clears every flag set in it, so a
    // TX_DS that came together with RX_DR is already cleared by the first branch, yet is still
    // handled below.
    std::uint8_t s = spi.read(reg::STATUS);
    if (s & RX_DR) {
      chip.set_ce(false);
      // RX_DR promises at least one payload, so the first read needs no check. Reading goes on
      // until FIFO_STATUS reports the receive FIFO empty, as one interrupt may stand for several
      // packets.
      do {
        received.push_back(spi.read_payload(8));
        s |= RX_DR;
        spi.write(reg::STATUS, s);
      } while (!(spi.read(reg::FIFO_STATUS) & 0x01));
      chip.set_ce(true);
    }
    if (s & TX_DS) {
      chip.set_ce(false);
      s |= TX_DS;
      spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) | 0x01));
      spi.write(reg::STATUS, s);
      chip.set_ce(true);
    }
    if (s & MAX_RT) {
      s |= MAX_RT;
      // The unacknowledged payload is still in the FIFO and would otherwise go out with the next
      // send. Dropping and raising the power bit puts the chip back into start-up, so it listens
      // only after that time has passed, although CE is already high on return.
      spi.command(cmd::FLUSH_TX);
      spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) & ~0x02));
      spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) | 0x02));
      chip.set_ce(false);
      spi.write(reg::CONFIG, static_cast<std::uint8_t>(spi.read(reg::CONFIG) | 0x01));
      spi.write(reg::STATUS, s);
      chip.set_ce(true);
    }
    // Still holds the handled flags although the chip has cleared them, which lets a test see what
    // the interrupt was for.
    return s;
  }

 private:
  sim::Scheduler& clock_;

 public:
  sim::Nrf24l01p chip;
  // Declared after chip because it is built from it, and members are initialised in declaration
  // order.
  SpiMaster spi;
  std::vector<std::vector<std::uint8_t>> received;
};

struct Link : ::testing::Test {
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  sim::Air air{clock};
  // Comes after clock, diag and air, which its constructor takes.
  Node node{clock, diag, air};

  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& r : diag.reports()) n += r.category != sim::Category::Info;
    return n;
  }
};

TEST_F(Link, BaseStationReportsTheNodesPacket) {
  sim::BaseStation base(clock, diag, air);
  std::vector<sim::ReceivedPacket> seen;
  base.packet_received.connect_forever([&](const sim::ReceivedPacket& p) { seen.push_back(p); });
  node.init();
  run_until(clock, ms(5));
  const Picos t0 = node.start_send(kReading);
  ASSERT_TRUE(node.wait_irq(ms(5)));
  EXPECT_EQ(node.handle_irq() & (TX_DS | MAX_RT), TX_DS);
  // The sender's interrupt can come before the base station has reported the packet, so its
  // reaction time is allowed to pass.
  run_for(clock, ms(1));
  ASSERT_EQ(base.packets().size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  const auto& p = base.packets()[0];
  EXPECT_EQ(p.payload, kReading);
  EXPECT_EQ(p.pipe, 0u);
  // End of the packet, t_IRQ, then the base station's own reaction time.
  EXPECT_EQ(p.time, t0 + us(130 + 68.5 + 6) + base.options().reaction);
  EXPECT_EQ(sim::format_received_packet({sim::kPicosPerSecond + us(234567), kReading, 0}),
            "[    1.234567 s] base station: 8 bytes \"    23.4\" 20 20 20 20 32 33 2E 34");
  // A character that would confuse the quoted text, here the double quote, is shown as a dot,
  // while the hex bytes keep its value 22.
  EXPECT_EQ(sim::format_sent_packet({sim::kPicosPerSecond, {'h', 'i', '"'}, false}),
            "[    1.000000 s] base station: sent 3 bytes \"hi.\" 68 69 22, not acknowledged");
  EXPECT_EQ(node.chip.state(), sim::Nrf24l01p::State::Rx);  // back to receive
  EXPECT_EQ(warnings(), 0u);
}

// The five payloads are identical and all must be counted: a new packet with old content is not to
// be taken for a retransmission.
TEST_F(Link, EverySecondAReadingArrives) {
  sim::BaseStation base(clock, diag, air);
  node.init();
  for (int second = 1; second <= 5; ++second) {
    run_until(clock, second * sim::kPicosPerSecond);
    node.start_send(kReading);
    ASSERT_TRUE(node.wait_irq(ms(5)));
    node.handle_irq();
  }
  run_for(clock, ms(1));
  EXPECT_EQ(base.packets().size(), 5u);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(Link, WithoutAcknowledgementTheNodeSeesMaxRtAndStillTheBaseReports) {
  sim::BaseStation::Options o;
  o.acknowledge = false;
  sim::BaseStation base(clock, diag, air, o);
  node.init();
  run_until(clock, ms(5));
  const Picos t0 = node.start_send(kReading);
  const auto fell = node.wait_irq(ms(5));
  ASSERT_TRUE(fell);
  // The 1000 us run from the end of the packet, giving 1198.5 us after CE went high.
  EXPECT_EQ(*fell - t0, us(130 + 68.5 + 1000));  // ARC 0, ARD 1000 us
  EXPECT_EQ(node.handle_irq() & MAX_RT, MAX_RT);
  EXPECT_EQ(node.chip.tx_fifo_count(), 0u);
  // handle_irq() has just cycled the power, so the chip is in start-up first and reaches Rx only
  // during the 2 ms that follow.
  EXPECT_EQ(node.chip.state(), sim::Nrf24l01p::State::Startup);  // power cycled
  run_for(clock, ms(2));
  EXPECT_EQ(node.chip.state(), sim::Nrf24l01p::State::Rx);
  EXPECT_EQ(base.packets().size(), 1u);
  for (const auto& e : air.history()) EXPECT_NE(e.sender, "base station");
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(Link, BaseStationSendsToTheNodeAndReturnsToListening) {
  sim::BaseStation::Options o;
  o.sends = {{ms(10), {'h', 'e', 'l', 'l', 'o', '!', '!', '!'}}};
  sim::BaseStation base(clock, diag, air, o);
  node.init();
  ASSERT_TRUE(node.wait_irq(ms(20)));
  EXPECT_EQ(node.handle_irq() & RX_DR, RX_DR);
  ASSERT_EQ(node.received.size(), 1u);
  EXPECT_EQ(node.received[0], o.sends[0].payload);
  // Gives the base station time to take in the acknowledgement, record the send and switch back to
  // receive.
  run_for(clock, ms(1));
  ASSERT_EQ(base.sent().size(), 1u);
  EXPECT_TRUE(base.sent()[0].acknowledged);
  EXPECT_EQ(base.radio().state(), sim::Nrf24l01p::State::Rx);
  // And it still hears the node.
  node.start_send(kReading);
  ASSERT_TRUE(node.wait_irq(ms(5)));
  EXPECT_EQ(node.handle_irq() & TX_DS, TX_DS);
  run_for(clock, ms(1));
  EXPECT_EQ(base.packets().size(), 1u);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(Link, ASendNobodyAnswersIsReportedUnacknowledged) {
  sim::BaseStation::Options o;
  o.sends = {{ms(3), {1, 2, 3}}};
  sim::BaseStation base(clock, diag, air, o);  // the node is never started
  run_until(clock, ms(20));
  ASSERT_EQ(base.sent().size(), 1u);
  EXPECT_FALSE(base.sent()[0].acknowledged);
  std::size_t tries = 0;
  for (const auto& e : air.history()) tries += e.sender == "base station";
  // One first transmission and three retries, each a separate entry in the air history.
  EXPECT_EQ(tries, 4u);  // ARC 3
  EXPECT_EQ(base.radio().state(), sim::Nrf24l01p::State::Rx);
}

}  // namespace
}  // namespace radio_test
