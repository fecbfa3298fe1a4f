// Enhanced ShockBurst timings and flags where the device's data sheet is precise: the retransmit
// delay, the PTX's window for an acknowledgement and the ACK payload table, the PID of a reused
// payload, back-to-back packets and the 4 ms limit in TX, the received power detector, the PRX's
// TX_DS for an ACK payload, and retransmission with duplicate suppression when only ACKs are lost.
#include <gtest/gtest.h>

#include <algorithm>

#include "case_name.h"
#include "esb_bench.h"

namespace radio_test {
namespace {

using Warn = sim::Nrf24l01p::Warn;
using sim::Category;

// A packet of `kReading` at 2 Mbit/s with a 5-byte address and CRC-16 is 68.5 us on the air.
constexpr double kPacketUs = 68.5;

std::uint8_t flags(SpiMaster& spi) { return spi.status() & (RX_DR | TX_DS | MAX_RT); }

// ---- Retransmit delay ------------------------------------------------------------------------------

struct GapCase {
  std::uint8_t setup_retr;  // ARD [7:4], ARC [3:0]
  double gap_us;            // end of one packet to the start of its retransmission
};
void PrintTo(const GapCase& c, std::ostream* os) {
  *os << sim::strprintf("SETUP_RETR %02X: %.0f us", c.setup_retr, c.gap_us);
}
class RetransmitGap : public Air, public ::testing::WithParamInterface<GapCase> {};

TEST_P(RetransmitGap, ArdRunsFromTheEndOfAPacketToTheStartOfTheNextSettlingIncluded) {
  Link l;
  l.retr = GetParam().setup_retr;
  configure(ptx.spi, l, false);  // nobody acknowledges
  run_for(clock, ms(2));
  send(kReading);
  run_for(clock, ms(80));
  const auto data = events_from("ptx");
  ASSERT_EQ(data.size(), (GetParam().setup_retr & 0xFu) + 1);
  for (std::size_t i = 1; i < data.size(); ++i) {
    EXPECT_EQ(data[i]->start - data[i - 1]->end, us(GetParam().gap_us)) << "retransmission " << i;
  }
  EXPECT_EQ(flags(ptx.spi), MAX_RT);
}
INSTANTIATE_TEST_SUITE_P(Table, RetransmitGap,
                         ::testing::Values(GapCase{0x13, 500}, GapCase{0x32, 1000}, GapCase{0xF1, 4000},
                                           // ARD 250 us: RX lasts the whole ARD, the settling follows it.
                                           GapCase{0x03, 250 + 130}),
                         test_names::ByPrint{});

TEST_F(Air, MaxRtReachesThePinWhenTheLastArdEndsWithoutTirq) {
  Link l;
  l.retr = 0x13;  // ARD 500 us, ARC 3
  configure(ptx.spi, l, false);
  run_for(clock, ms(2));
  const Picos t0 = send(kReading);
  run_for(clock, ms(5));
  ASSERT_TRUE(ptx.irq_fell);
  EXPECT_EQ(*ptx.irq_fell - t0, us(130 + 4 * (kPacketUs + 500)));  // 2404 us
  EXPECT_EQ(*ptx.irq_fell - events_from("ptx").back()->end, us(500));
}

// ---- The PTX's window for the acknowledgement -----------------------------------------------------------

struct LateCase {
  double start_us;     // the answer starts this long after the end of the PTX's packet
  std::size_t length;  // its payload
  bool taken;          // as the acknowledgement
};
void PrintTo(const LateCase& c, std::ostream* os) {
  *os << sim::strprintf("+%.0f us, %zu bytes: %s", c.start_us, c.length, c.taken ? "taken" : "too late");
}
class AckWindow : public Air, public ::testing::WithParamInterface<LateCase> {};

// A third radio plays the answering PRX at a chosen time; ARD 1000 us, no retransmission.
TEST_P(AckWindow, AnAddressMustMatchWithin250UsOfTheEndOfThePacket) {
  Radio other{clock, diag, air, "other"};
  Link quick;
  quick.auto_ack = false;
  configure(ptx.spi, {}, false);
  configure(other.spi, quick, false);
  run_for(clock, ms(2));
  other.spi.payload(cmd::W_TX_PAYLOAD, std::vector<std::uint8_t>(GetParam().length, 0x3C));
  ptx.spi.payload(cmd::W_TX_PAYLOAD, kReading);
  const Picos t0 = clock.now() + us(1);
  const Picos ptx_end = t0 + us(130 + kPacketUs);
  clock.at(t0, [&] { ptx.chip.set_ce(true); });
  clock.at(ptx_end + us(GetParam().start_us) - us(130), [&] { other.chip.set_ce(true); });
  run_for(clock, ms(3));
  ASSERT_EQ(events_from("other").size(), 1u);
  ASSERT_EQ(events_from("ptx").at(0)->end, ptx_end);
  ASSERT_EQ(events_from("other")[0]->start - ptx_end, us(GetParam().start_us));
  EXPECT_EQ(flags(ptx.spi), GetParam().taken ? (TX_DS | RX_DR) : MAX_RT);
  EXPECT_EQ(ptx.chip.rx_fifo_count(), GetParam().taken ? 1u : 0u);
}
// 5-byte address at 2 Mbit/s: it has matched 24 us after the start of a packet.
INSTANTIATE_TEST_SUITE_P(Table, AckWindow,
                         ::testing::Values(LateCase{130, 1, true}, LateCase{226, 1, true}, LateCase{227, 1, false},
                                           LateCase{700, 1, false},
                                           // matched in time, heard to its end past the 250 us
                                           LateCase{200, 32, true}),
                         test_names::ByPrint{});

struct AckPayloadCase {
  std::uint8_t rf_setup;
  std::uint8_t setup_retr;  // ARC 0
  std::size_t length;       // ACK payload, 0: none
  bool acknowledged;
  unsigned reported;  // out of the data sheet's table
};
void PrintTo(const AckPayloadCase& c, std::ostream* os) {
  *os << sim::strprintf("RF_SETUP %02X SETUP_RETR %02X, %zu bytes", c.rf_setup, c.setup_retr, c.length);
}
class AckPayloadTable : public Air, public ::testing::WithParamInterface<AckPayloadCase> {};

TEST_P(AckPayloadTable, AckPayloadMustFitTheArdAtTheRate) {
  const auto& c = GetParam();
  Link l;
  l.rf_setup = c.rf_setup;
  l.retr = c.setup_retr;
  bring_up(l, l);
  if (c.length > 0) prx.spi.payload(cmd::W_ACK_PAYLOAD | 0, std::vector<std::uint8_t>(c.length, 0xA5));
  send(kReading);
  run_for(clock, ms(5));
  EXPECT_EQ(flags(ptx.spi) & (TX_DS | MAX_RT), c.acknowledged ? TX_DS : MAX_RT);
  EXPECT_EQ(ptx.chip.warnings_of(Warn::AckTiming), c.reported);
  EXPECT_EQ(diag.count_from("ptx", Category::OutOfDatasheet), c.reported);
}
INSTANTIATE_TEST_SUITE_P(
    Table, AckPayloadTable,
    ::testing::Values(AckPayloadCase{0x0E, 0x00, 15, true, 0}, AckPayloadCase{0x0E, 0x00, 16, true, 1},
                      AckPayloadCase{0x0E, 0x10, 32, true, 0}, AckPayloadCase{0x06, 0x00, 5, true, 0},
                      // the ACK would end 1 us after the ARD: the PTX has stopped listening
                      AckPayloadCase{0x06, 0x00, 6, false, 0}, AckPayloadCase{0x06, 0x10, 32, true, 0},
                      // 250 kbit/s: ARD 250 us is too short for any ACK
                      AckPayloadCase{0x26, 0x00, 0, false, 1}, AckPayloadCase{0x26, 0x10, 0, true, 0},
                      AckPayloadCase{0x26, 0x10, 1, true, 1}, AckPayloadCase{0x26, 0x20, 7, true, 0},
                      AckPayloadCase{0x26, 0x20, 8, true, 1}, AckPayloadCase{0x26, 0x30, 15, true, 0},
                      AckPayloadCase{0x26, 0x30, 16, true, 1}, AckPayloadCase{0x26, 0x50, 32, true, 0}),
    test_names::ByPrint{});

// ---- Back-to-back packets and the time in TX --------------------------------------------------------

class BackToBack : public Air, public ::testing::WithParamInterface<bool> {};

TEST_P(BackToBack, WithCeHighTheNextPayloadGoesOutWithoutStandby) {
  const bool auto_ack = GetParam();
  Link l;
  l.auto_ack = auto_ack;
  bring_up(l, l);
  for (std::uint8_t i = 1; i <= 3; ++i) ptx.spi.payload(cmd::W_TX_PAYLOAD, std::vector<std::uint8_t>(8, i));
  ptx.chip.set_ce(true);
  run_for(clock, ms(3));
  const auto data = events_from("ptx");
  const auto acks = events_from("prx");
  ASSERT_EQ(data.size(), 3u);
  ASSERT_EQ(acks.size(), auto_ack ? 3u : 0u);
  for (std::size_t i = 1; i < data.size(); ++i) {
    EXPECT_EQ(data[i]->packet.pid, (data[i - 1]->packet.pid + 1) & 3);
    // Without ACKs the radio stays in TX; with them it was in RX and turns round as for a retransmission.
    const Picos previous_end = auto_ack ? acks[i - 1]->end : data[i - 1]->end;
    EXPECT_EQ(data[i]->start - previous_end, auto_ack ? us(130) : 0) << "packet " << i;
  }
  EXPECT_EQ(prx.chip.rx_fifo_count(), 3u);
  EXPECT_EQ(ptx.chip.tx_fifo_count(), 0u);
  EXPECT_EQ(ptx.chip.state(), sim::Nrf24l01p::State::StandbyII);
  EXPECT_EQ(flags(ptx.spi), TX_DS);
}
INSTANTIATE_TEST_SUITE_P(AutoAck, BackToBack, ::testing::Bool(), test_names::Value{"auto_ack"});

struct TxTimeCase {
  bool auto_ack;
  unsigned packets;  // of 32 bytes (164.5 us), the FIFO refilled as it goes
  unsigned reported;
};
void PrintTo(const TxTimeCase& c, std::ostream* os) {
  *os << sim::strprintf("%u packets%s", c.packets, c.auto_ack ? " with ACK" : "");
}
class TxModeLimit : public Air, public ::testing::WithParamInterface<TxTimeCase> {};

TEST_P(TxModeLimit, MoreThan4MsInTxIsReportedOnce) {
  const auto& c = GetParam();
  Link l;
  l.auto_ack = c.auto_ack;
  bring_up(l, l);
  ptx.chip.set_ce(true);
  unsigned written = 0;
  while (written < c.packets) {
    if (prx.chip.rx_fifo_count() > 0) prx.spi.command(cmd::FLUSH_RX);
    if (ptx.chip.tx_fifo_count() < 3) {
      ptx.spi.payload(cmd::W_TX_PAYLOAD, std::vector<std::uint8_t>(32, std::uint8_t(written)));
      ++written;
    } else {
      run_for(clock, us(20));
    }
  }
  run_for(clock, ms(2));
  ASSERT_EQ(events_from("ptx").size(), c.packets);
  EXPECT_EQ(ptx.chip.warnings_of(Warn::TxTooLong), c.reported);
  EXPECT_EQ(diag.count_from("ptx", Category::OutOfDatasheet), c.reported);
}
// Without ACKs: 130 us + n x 164.5 us in TX in one go.
INSTANTIATE_TEST_SUITE_P(Table, TxModeLimit,
                         ::testing::Values(TxTimeCase{false, 23, 0}, TxTimeCase{false, 24, 1}, TxTimeCase{false, 40, 1},
                                           TxTimeCase{true, 40, 0}),
                         test_names::ByPrint{});

// ---- Received power detector ------------------------------------------------------------------------

enum class Moment { During, After, CeLowDuring, CeLowAfter, NewRxPeriod };
struct RpdCase {
  bool own_address;  // a valid packet for the PRX, or a foreign one on its channel
  Moment moment;
  bool rpd;
};
void PrintTo(const RpdCase& c, std::ostream* os) {
  static const char* names[] = {"during", "after", "CE low during", "CE low after", "new RX period"};
  *os << (c.own_address ? "valid packet, " : "foreign packet, ") << names[int(c.moment)];
}
class Rpd : public Air, public ::testing::WithParamInterface<RpdCase> {};

TEST_P(Rpd, FollowsTheCarrierInRxAndLatchesOnAValidPacketOrAtTheEndOfRx) {
  const auto& c = GetParam();
  Link rx;
  rx.auto_ack = false;
  Link tx = rx;
  if (!c.own_address) tx.address[4] = 0x56;
  bring_up(tx, rx);
  const Picos t0 = send(std::vector<std::uint8_t>(32, 0x11));  // 164.5 us on the air from +130 us
  const Picos during = t0 + us(130 + 60), after = t0 + us(130 + 164.5 + 20);
  run_until(clock, c.moment == Moment::During || c.moment == Moment::CeLowDuring ? during : after);
  if (c.moment == Moment::CeLowDuring || c.moment == Moment::CeLowAfter || c.moment == Moment::NewRxPeriod) {
    prx.chip.set_ce(false);
  }
  if (c.moment == Moment::CeLowDuring) run_until(clock, after);
  if (c.moment == Moment::NewRxPeriod) {
    prx.chip.set_ce(true);
    run_for(clock, us(300));
  }
  EXPECT_EQ(prx.spi.read(reg::RPD), c.rpd ? 1 : 0);
  run_until(clock, std::max(clock.now(), after));
  EXPECT_EQ(prx.chip.rx_fifo_count(), c.own_address && c.moment != Moment::CeLowDuring ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, Rpd,
                         ::testing::Values(RpdCase{false, Moment::During, true}, RpdCase{false, Moment::After, false},
                                           RpdCase{false, Moment::CeLowDuring, true},
                                           RpdCase{false, Moment::CeLowAfter, false},
                                           RpdCase{true, Moment::During, true}, RpdCase{true, Moment::After, true},
                                           RpdCase{true, Moment::CeLowAfter, true},
                                           RpdCase{true, Moment::NewRxPeriod, false}),
                         test_names::ByPrint{});

// ---- Lost acknowledgements ------------------------------------------------------------------------------

TEST_F(Air, EveryAckLostGivesOneStoredPacketRetransmittedCopiesAndMaxRt) {
  Link l;
  l.retr = 0x13;
  bring_up(l, l);
  air.set_ack_loss(1.0);
  send(kReading);
  run_for(clock, ms(5));
  const auto data = events_from("ptx");
  ASSERT_EQ(data.size(), 4u);
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]->packet.pid, data[0]->packet.pid);
    EXPECT_EQ(outcome_at(*data[i], "prx"), i == 0 ? RxOutcome::Stored : RxOutcome::Duplicate) << i;
  }
  const auto acks = events_from("prx");
  ASSERT_EQ(acks.size(), 4u);
  for (const auto* a : acks) EXPECT_EQ(outcome_at(*a, "ptx"), RxOutcome::Lost);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
  EXPECT_EQ(flags(ptx.spi), MAX_RT);
  EXPECT_EQ(ptx.spi.read(reg::OBSERVE_TX), 0x13);
}

TEST_F(Air, OneLostAckIsRepairedByARetransmissionTheReceiverDoesNotStoreAgain) {
  Link l;
  l.retr = 0x13;
  bring_up(l, l);
  prx.spi.payload(cmd::W_ACK_PAYLOAD | 0, {0xAA});
  air.set_ack_loss(1.0);
  air.packet_ended.connect_forever([this](const sim::AirEvent& e) {
    if (e.packet.is_ack) air.set_ack_loss(0);  // only the first ACK is lost
  });
  send(kReading);
  run_for(clock, ms(5));
  const auto data = events_from("ptx");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(outcome_at(*data[1], "prx"), RxOutcome::Duplicate);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
  EXPECT_EQ(flags(ptx.spi), TX_DS | RX_DR);
  EXPECT_EQ(ptx.spi.read(reg::OBSERVE_TX) & 0x0F, 1);                   // one retransmission
  EXPECT_EQ(ptx.spi.read_payload(1), std::vector<std::uint8_t>{0xAA});  // the same ACK payload, sent again
  // The PRX cannot tell yet whether its ACK payload arrived: no TX_DS until a new packet comes.
  EXPECT_EQ(flags(prx.spi), RX_DR);
  ptx.chip.set_ce(false);
  ptx.spi.write(reg::STATUS, 0x70);
  send(kReading);
  run_for(clock, ms(2));
  EXPECT_EQ(flags(prx.spi), RX_DR | TX_DS);
}

}  // namespace
}  // namespace radio_test
