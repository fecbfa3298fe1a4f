// Enhanced ShockBurst between model radios on the air: timings of TX_DS and MAX_RT, receive
// flags, acknowledgements, duplicates, payload widths, FIFOs, IRQ masks, collisions, ACK
// payloads, NO_ACK, reuse and power-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "case_name.h"
#include "esb_bench.h"

namespace radio_test {
namespace {

// ---- TX_DS timing ----------------------------------------------------------------------------------

struct TxDsCase {
  // Sets the data rate: the 137-bit packet takes 68.5 us with 0x0E, 137 us with 0x06 and 548 us
  // with 0x26.
  std::uint8_t rf_setup;
  bool auto_ack;
  // With 0x0E and auto-ack the sum is 371.0 us. Without auto-ack the ACK leg falls away and 204.5
  // us remain.
  double expected_us;  // CE rise to IRQ: Tstby2a + packet + (Tstby2a + ACK) + t_IRQ
};
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// the type it prints.
void PrintTo(const TxDsCase& c, std::ostream* os) {
  *os << sim::strprintf("RF_SETUP %02X%s: %.1f us", c.rf_setup, c.auto_ack ? "" : " no ack", c.expected_us);
}
class TxDsTiming : public Air, public ::testing::WithParamInterface<TxDsCase> {};

TEST_P(TxDsTiming, IrqAtSettlingPlusAirTimePlusAcknowledgement) {
  Link l;
  l.rf_setup = GetParam().rf_setup;
  l.auto_ack = GetParam().auto_ack;
  // The same link goes to both radios, because a rate or auto-ack setting changed on one side
  // alone would break the exchange being timed.
  bring_up(l, l);
  const Picos t0 = send(kReading);
  // Must outlast the slowest case, 1108.2 us at 0x26.
  run_for(clock, ms(3));
  ASSERT_TRUE(ptx.irq_fell);
  // Compared in picoseconds with no tolerance, so a change of even a fraction of a microsecond in
  // the model's timing fails here.
  EXPECT_EQ(*ptx.irq_fell - t0, us(GetParam().expected_us));
  EXPECT_EQ(ptx.spi.status() & (TX_DS | MAX_RT), TX_DS);
  EXPECT_EQ(ptx.chip.tx_fifo_count(), 0u);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
}
// 8-byte payload, 5-byte address, CRC-16: 137 bits; empty ACK: 73 bits.
INSTANTIATE_TEST_SUITE_P(Rates, TxDsTiming,
                         ::testing::Values(TxDsCase{0x0E, true, 130 + 68.5 + 130 + 36.5 + 6.0},
                                           TxDsCase{0x06, true, 130 + 137 + 130 + 73 + 8.2},
                                           TxDsCase{0x26, true, 130 + 548 + 130 + 292 + 8.2},
                                           TxDsCase{0x0E, false, 130 + 68.5 + 6.0}),
                         test_names::ByPrint{});

TEST_F(Air, AcknowledgementGoesBackTstby2aAfterThePacketWithItsPid) {
  bring_up();
  send(kReading);
  run_for(clock, ms(2));
  const auto data = events_from("ptx");
  const auto acks = events_from("prx");
  // The counts are asserted, not just expected, because the lines below index element 0 of both
  // lists.
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(data[0]->packet.is_ack);
  EXPECT_EQ(outcome_at(*data[0], "prx"), RxOutcome::Stored);
  EXPECT_TRUE(acks[0]->packet.is_ack);
  EXPECT_EQ(acks[0]->start - data[0]->end, us(130));
  EXPECT_EQ(acks[0]->packet.pid, data[0]->packet.pid);
  // The ACK goes out under the address of the packet it answers, which is what lets the PTX match
  // it on its pipe 0.
  EXPECT_EQ(acks[0]->packet.address, (std::vector<std::uint8_t>{0x55, 0x55, 0x55, 0x55, 0x55}));
  EXPECT_TRUE(acks[0]->packet.payload.empty());
  EXPECT_EQ(outcome_at(*acks[0], "ptx"), RxOutcome::Stored);
}

// The state hook sees every phase of an exchange at the time the air shows it, on both sides.
TEST_F(Air, StateHookFollowsEveryPhaseOfAnAcknowledgedExchange) {
  using S = sim::Nrf24l01p::State;
  // The hooks are connected after the set-up, so the lists start with the exchange itself and hold
  // none of the transitions of configuring and settling.
  bring_up();
  std::vector<std::pair<Picos, S>> tx_states, rx_states;
  ptx.chip.state_changed.connect_forever([&](S s) { tx_states.emplace_back(clock.now(), s); });
  prx.chip.state_changed.connect_forever([&](S s) { rx_states.emplace_back(clock.now(), s); });
  const Picos t0 = send(kReading);
  run_for(clock, ms(2));
  const auto data = events_from("ptx");
  const auto acks = events_from("prx");
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(acks.size(), 1u);
  // With t0 as 0, the packet is on the air from 130 to 198.5 us and the ACK wait begins at 328.5
  // us, the moment the ACK starts. The two standby entries share one time, so their order in the
  // list is part of the check.
  const std::vector<std::pair<Picos, S>> want_tx = {{t0, S::TxSettling},
                                                    {data[0]->start, S::Tx},
                                                    {data[0]->end, S::TxTurnaround},
                                                    {data[0]->end + us(130), S::TxAckWait},
                                                    {acks[0]->end, S::StandbyI},
                                                    {acks[0]->end, S::StandbyII}};  // CE still high, FIFO empty
  // After its ACK the PRX passes through standby and settles for another 130 us before it can hear
  // again. With t0 as 0, the ACK ends at 365 us and the PRX listens from 495 us.
  const std::vector<std::pair<Picos, S>> want_rx = {{data[0]->end, S::AckSettling},
                                                    {acks[0]->start, S::AckTx},
                                                    {acks[0]->end, S::StandbyI},
                                                    {acks[0]->end, S::RxSettling},
                                                    {acks[0]->end + us(130), S::Rx}};
  EXPECT_EQ(tx_states, want_tx);
  EXPECT_EQ(rx_states, want_rx);
}

TEST_F(Air, ShortCePulseStillCompletesTheExchangeButTooShortIsReported) {
  bring_up();
  send(kReading);
  // CE drops while the PTX is still settling, well before the packet starts at 130 us. The pulse
  // only has to start the exchange, which then runs to its end.
  run_for(clock, us(15));
  ptx.chip.set_ce(false);
  run_for(clock, ms(2));
  EXPECT_EQ(ptx.spi.status() & TX_DS, TX_DS);
  // Standby-I and not standby-II, because CE is already low when the exchange ends.
  EXPECT_EQ(ptx.chip.state(), sim::Nrf24l01p::State::StandbyI);
  EXPECT_EQ(diag.count_from("ptx", sim::Category::OutOfDatasheet), 0u);
  send(kReading);
  run_for(clock, us(5));
  ptx.chip.set_ce(false);
  // The count accumulates over the test, so 0 after the 15 us pulse and 1 here pin the report on
  // the 5 us pulse. It is made as CE falls, since the clock does not run in between.
  EXPECT_EQ(diag.count_from("ptx", sim::Category::OutOfDatasheet), 1u);
}

// ---- MAX_RT ----------------------------------------------------------------------------------------

struct MaxRtCase {
  std::uint8_t setup_retr;  // ARD [7:4], ARC [3:0]
  // Example for 0x13: 130 + 4 x 568.5 = 2404 us. The formula does not hold for an ARD of 250 us,
  // where each retransmission adds a settling time of its own: 0x03 gives 1794 us.
  double expected_us;       // CE rise to MAX_RT: Tstby2a, then (ARC + 1) x (packet + ARD)
};
void PrintTo(const MaxRtCase& c, std::ostream* os) {
  *os << sim::strprintf("SETUP_RETR %02X: %.1f us", c.setup_retr, c.expected_us);
}
class MaxRtTiming : public Air, public ::testing::WithParamInterface<MaxRtCase> {};

TEST_P(MaxRtTiming, NoReceiverGivesMaxRtAfterEveryRetransmission) {
  Link l;
  l.retr = GetParam().setup_retr;
  // The PRX is left unconfigured, so no ACK can come. Skipping bring_up is fine for the timing
  // because send() resets irq_fell itself.
  configure(ptx.spi, l, false);  // nobody listens
  run_for(clock, ms(2));
  const unsigned arc = GetParam().setup_retr & 0xF;
  const Picos t0 = send(kReading);
  // Must outlast the longest case: 0xFF needs 130 + 16 x 4068.5 = 65226 us.
  run_for(clock, ms(80));
  ASSERT_TRUE(ptx.irq_fell);
  // Unlike TX_DS, MAX_RT reaches the pin with no t_IRQ added, so the expected values end with the
  // last ARD.
  EXPECT_EQ(*ptx.irq_fell - t0, us(GetParam().expected_us));
  EXPECT_EQ(ptx.spi.status() & (TX_DS | MAX_RT), MAX_RT);
  EXPECT_EQ(ptx.spi.read(reg::OBSERVE_TX), 0x10 | arc);  // PLOS_CNT 1, ARC_CNT = ARC
  // ARC counts retransmissions, not transmissions: ARC 3 puts four packets on the air and ARC 0
  // still puts one.
  EXPECT_EQ(events_from("ptx").size(), arc + 1);
  EXPECT_EQ(ptx.chip.tx_fifo_count(), 1u);  // the payload stays
  std::set<unsigned> pids;
  for (auto* e : events_from("ptx")) pids.insert(e->packet.pid);
  EXPECT_EQ(pids.size(), 1u);  // retransmissions keep the PID
}
INSTANTIATE_TEST_SUITE_P(Table, MaxRtTiming,
                         ::testing::Values(MaxRtCase{0x30, 130 + 1 * (68.5 + 1000)},
                                           MaxRtCase{0x13, 130 + 4 * (68.5 + 500)},  // 2404 us
                                           MaxRtCase{0xFF, 130 + 16 * (68.5 + 4000)},
                                           // ARD 250 us: RX lasts to the end of the ARD, so each
                                           // retransmission settles after it (+130 us).
                                           MaxRtCase{0x03, 130 + 68.5 + 3 * (250 + 130 + 68.5) + 250}),
                         test_names::ByPrint{});

TEST_F(Air, NothingMoreGoesOutUntilMaxRtIsClearedAndPlosCounts) {
  Link l;
  // Each attempt sends two packets and gives up after 897 us, well inside the 5 ms waits.
  l.retr = 0x01;  // ARD 250 us, ARC 1
  configure(ptx.spi, l, false);
  run_for(clock, ms(2));
  send(kReading);
  run_for(clock, ms(5));
  EXPECT_EQ(events_from("ptx").size(), 2u);
  run_for(clock, ms(5));
  EXPECT_EQ(events_from("ptx").size(), 2u);  // CE still high, FIFO not empty: held by MAX_RT
  // Writing a 1 clears the flag. CE is still high and the payload is still in the FIFO, so the
  // next attempt starts without a new CE edge.
  ptx.spi.write(reg::STATUS, MAX_RT);
  run_for(clock, ms(5));
  EXPECT_EQ(events_from("ptx").size(), 4u);
  // High nibble 2: two payload attempts lost. Low nibble 1: one retransmission in the latest
  // attempt.
  EXPECT_EQ(ptx.spi.read(reg::OBSERVE_TX), 0x21);
  ptx.spi.write(reg::RF_CH, 85);  // resets PLOS_CNT
  // Writing RF_CH clears the high nibble alone; the retransmission count of the last attempt
  // stays.
  EXPECT_EQ(ptx.spi.read(reg::OBSERVE_TX), 0x01);
}

// ---- Receiving ---------------------------------------------------------------------------------------

class ReceivePipe : public Air, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ReceivePipe, RxDrAndRxPNoName_ThePipeAndItAcknowledges) {
  const unsigned pipe = GetParam();
  // Least significant byte first: element 0 is the byte in which pipes 2 to 5 can differ, and the
  // other four are shared with pipe 1.
  const std::vector<std::uint8_t> address{0x21, 0x43, 0x65, 0x87, 0xA9};
  Link tx_link;
  tx_link.address = address;
  configure(ptx.spi, tx_link, false);
  Link rx_link;
  rx_link.address = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5};  // pipe 0 elsewhere
  configure(prx.spi, rx_link, true);
  // One bit per pipe, the same layout in EN_RXADDR, EN_AA and DYNPD: pipe 3 gives 0x08. Enabling
  // this pipe alone means a wrong pipe cannot take the packet.
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << pipe);
  prx.spi.write(reg::EN_RXADDR, bit);
  prx.spi.write(reg::EN_AA, bit);
  prx.spi.write(reg::DYNPD, bit);
  if (pipe == 0) {
    prx.spi.write(reg::RX_ADDR_P0, address);
  } else {
    std::vector<std::uint8_t> p1 = address;
    // Pipes 2 to 5 borrow the upper four bytes of P1. The low byte of P1 is made different here,
    // so a match has to come from the tested pipe's own low byte.
    if (pipe > 1) p1[0] = 0x00;
    prx.spi.write(reg::RX_ADDR_P1, p1);
    // For pipe 3 this writes 0x21 to the register three after RX_ADDR_P0, and the pipe then
    // answers to 21 43 65 87 A9.
    if (pipe > 1) prx.spi.write(static_cast<std::uint8_t>(reg::RX_ADDR_P0 + pipe), address[0]);
  }
  prx.chip.set_ce(true);
  run_for(clock, ms(2));
  send(kReading);
  run_for(clock, ms(2));
  const std::uint8_t status = prx.spi.status();
  EXPECT_EQ(status & RX_DR, RX_DR);
  // RX_P_NO sits in bits 3:1. For pipe 3 with RX_DR set, status is 0x46, and 0x46 >> 1 & 7 gives
  // 3.
  EXPECT_EQ((status >> 1) & 7, pipe);
  // The IRQ pin is active low, so false means asserted.
  EXPECT_FALSE(prx.chip.irq_level());
  EXPECT_EQ(prx.spi.read_payload(8), kReading);
  EXPECT_EQ((prx.spi.status() >> 1) & 7, 7u);  // RX FIFO empty again
  EXPECT_EQ(ptx.spi.status() & TX_DS, TX_DS);  // the ACK came back from the pipe's address
}
// The upper bound of Range is exclusive: this runs pipes 0 to 5.
INSTANTIATE_TEST_SUITE_P(Pipes, ReceivePipe, ::testing::Range(0u, 6u), test_names::Value{"pipe"});

TEST_F(Air, ADuplicateIsAcknowledgedButNotStoredAgain) {
  Link tx_link;
  // ARD 250 us still leaves the PRX time to return: its ACK and settling end 296.5 us after the
  // packet, and the copy starts after 380 us.
  tx_link.retr = 0x02;  // ARC 2
  configure(ptx.spi, tx_link, false);
  // The PTX hears ACKs on its pipe 0. Moving that address away makes it deaf to them while the PRX
  // notices nothing.
  ptx.spi.write(reg::RX_ADDR_P0, {0x11, 0x11, 0x11, 0x11, 0x11});  // PTX misses every ACK
  configure(prx.spi, {}, true);
  prx.chip.set_ce(true);
  run_for(clock, ms(2));
  send(kReading);
  run_for(clock, ms(10));
  const auto data = events_from("ptx");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(outcome_at(*data[0], "prx"), RxOutcome::Stored);
  EXPECT_EQ(outcome_at(*data[1], "prx"), RxOutcome::Duplicate);
  EXPECT_EQ(outcome_at(*data[2], "prx"), RxOutcome::Duplicate);
  EXPECT_EQ(events_from("prx").size(), 3u);  // acknowledged every time
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
  // The sender gives up although the data arrived: MAX_RT means that no ACK was heard, not that
  // the payload was lost.
  EXPECT_EQ(ptx.spi.status() & MAX_RT, MAX_RT);
}

TEST_F(Air, ANewPayloadWithTheSameDataIsNotADuplicate) {
  bring_up();
  for (int i = 0; i < 5; ++i) {
    send(kReading);
    run_for(clock, ms(1));
    ptx.chip.set_ce(false);
    // 0x70 clears RX_DR, TX_DS and MAX_RT together.
    ptx.spi.write(reg::STATUS, 0x70);
    // The RX FIFO holds three payloads. Without this flush the fourth round would end as FifoFull
    // instead of Stored.
    prx.spi.command(cmd::FLUSH_RX);
  }
  std::vector<unsigned> pids;
  for (auto* e : events_from("ptx")) {
    pids.push_back(e->packet.pid);
    EXPECT_EQ(outcome_at(*e, "prx"), RxOutcome::Stored);
  }
  // The PID is two bits wide and wraps from 3 to 0. The fifth packet repeats PID 1 with the same
  // data and is still stored, because the packet just before it had PID 0.
  EXPECT_EQ(pids, (std::vector<unsigned>{1, 2, 3, 0, 1}));
}

class PayloadWidth : public Air, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PayloadWidth, RxPlWidGivesTheDynamicLength) {
  bring_up();
  const std::vector<std::uint8_t> payload(GetParam(), 0x5A);
  send(payload);
  run_for(clock, ms(2));
  // Byte 0 of the reply is STATUS, shifted out while the command goes in; the width is byte 1.
  // Reading the width leaves the payload in the FIFO for the next line.
  EXPECT_EQ(prx.spi.frame({cmd::R_RX_PL_WID, 0})[1], GetParam());
  EXPECT_EQ(prx.spi.read_payload(GetParam()), payload);
}
// 1 and 32 are the shortest and longest payloads of the radio that carry data.
INSTANTIATE_TEST_SUITE_P(Lengths, PayloadWidth, ::testing::Values(1u, 8u, 17u, 32u), test_names::Value{"width"});

TEST_F(Air, StaticWidthTakesOnlyPacketsOfThatWidth) {
  Link l;
  l.dynamic = false;  // RX_PW_P0 = 8
  bring_up(l, l);
  send({1, 2, 3, 4, 5});
  run_for(clock, ms(2));
  // Nothing in a static-width exchange tells the receiver the length. It takes 8 bytes where 5
  // were sent, so the CRC it checks is not the one that was sent.
  EXPECT_EQ(outcome_at(*events_from("ptx").back(), "prx"), RxOutcome::CrcError);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 0u);
  ptx.chip.set_ce(false);
  // The unacknowledged 5-byte payload is still at the head of the TX FIFO and would go out before
  // the reading. MAX_RT has to be cleared as well, since it blocks sending.
  ptx.spi.command(cmd::FLUSH_TX);
  ptx.spi.write(reg::STATUS, 0x70);
  send(kReading);
  run_for(clock, ms(2));
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
  EXPECT_EQ(ptx.spi.status() & TX_DS, TX_DS);
}

TEST_F(Air, FullRxFifoDropsAndDoesNotAcknowledgeThenFlushEmptiesIt) {
  bring_up();
  // One payload more than the RX FIFO can hold, and nothing reads it in between.
  for (int i = 0; i < 4; ++i) {
    send({std::uint8_t(i)});
    run_for(clock, ms(2));
    ptx.chip.set_ce(false);
    // Needed for the fourth payload, which stays in the TX FIFO for want of an ACK. For the first
    // three the FIFO is already empty.
    ptx.spi.command(cmd::FLUSH_TX);
    ptx.spi.write(reg::STATUS, 0x70);
  }
  const auto data = events_from("ptx");
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(outcome_at(*data[3], "prx"), RxOutcome::FifoFull);
  EXPECT_EQ(events_from("prx").size(), 3u);         // no ACK for the dropped one
  EXPECT_EQ(prx.spi.read(reg::FIFO_STATUS), 0x12);  // RX_FULL, TX_EMPTY
  // Pipe 0 and not 7: the field reports the pipe of the payload waiting at the head of the FIFO.
  EXPECT_EQ((prx.spi.status() >> 1) & 7, 0u);
  prx.spi.command(cmd::FLUSH_RX);
  EXPECT_EQ(prx.spi.read(reg::FIFO_STATUS), 0x11);
  EXPECT_EQ(prx.spi.status() & 0x0E, 0x0E);  // RX_P_NO 111: empty
}

TEST_F(Air, ReceiverMustListenForTheWholePacket) {
  // The radios are configured one by one because bring_up would already have raised CE on the PRX.
  configure(ptx.spi, {}, false);
  configure(prx.spi, {}, true);
  run_for(clock, ms(2));
  send(kReading);  // on the air from +130 us
  run_for(clock, us(10));
  prx.chip.set_ce(true);  // listening from +140 us
  run_for(clock, ms(2));
  // The receiver settles 10 us after the packet has begun. Hearing the remaining 58.5 us is not
  // enough.
  EXPECT_EQ(outcome_at(*events_from("ptx").front(), "prx"), RxOutcome::NotListening);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 0u);
}

// ---- What a receiver must share with the sender ---------------------------------------------------

struct MismatchCase {
  const char* what;
  Link rx;
};
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.what; }
class LinkMismatch : public Air, public ::testing::WithParamInterface<MismatchCase> {};

// Builds a link that departs from the defaults in what f changes, so a case can alter one setting
// and leave the rest equal to the sender's.
Link with(std::function<void(Link&)> f) {
  Link l;
  f(l);
  return l;
}

TEST_P(LinkMismatch, NothingIsReceived) {
  bring_up({}, GetParam().rx);
  send(kReading);
  run_for(clock, ms(3));
  EXPECT_EQ(prx.chip.rx_fifo_count(), 0u) << GetParam().what;
  // The sender's view of the same failure: no ACK comes back, so it ends in MAX_RT.
  EXPECT_EQ(ptx.spi.status() & (TX_DS | MAX_RT), MAX_RT) << GetParam().what;
}
INSTANTIATE_TEST_SUITE_P(Table, LinkMismatch,
                         ::testing::Values(MismatchCase{"channel", with([](Link& l) { l.channel = 86; })},
                                           MismatchCase{"rate", with([](Link& l) { l.rf_setup = 0x06; })},
                                           MismatchCase{"address width", with([](Link& l) { l.aw = 2; })},
                                           MismatchCase{"CRC length", with([](Link& l) { l.crc16 = false; })},
                                           MismatchCase{"address", with([](Link& l) { l.address[4] = 0x56; })}),
                         test_names::ByPrint{});

// ---- IRQ masks ---------------------------------------------------------------------------------------

enum class Event { TxDs, MaxRt, RxDr };
struct MaskCase {
  Event event;
  // A set bit keeps its flag off the pin: 0x40 for RX_DR, 0x20 for TX_DS, 0x10 for MAX_RT. Cases
  // such as TxDs with 0x50 mask the other two and show that the bits are independent.
  std::uint8_t masks;  // CONFIG bits [6:4] on the radio that sees the event
  bool asserted;
};
void PrintTo(const MaskCase& c, std::ostream* os) {
  // Indexed by the enum value, so the order must follow the declaration of Event.
  static const char* names[] = {"TX_DS", "MAX_RT", "RX_DR"};
  *os << sim::strprintf("%s masks %02X: %s", names[int(c.event)], c.masks, c.asserted ? "asserted" : "quiet");
}
class IrqMask : public Air, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(IrqMask, FlagReachesThePinOnlyWhenUnmasked) {
  const auto& c = GetParam();
  Link l;
  // Without auto-ack, TX_DS comes straight after the packet. MAX_RT needs auto-ack on, as it is
  // raised when no ACK arrives.
  l.auto_ack = c.event != Event::TxDs;
  if (c.event == Event::MaxRt) {
    configure(ptx.spi, l, false);
  } else {
    bring_up(l, l);
  }
  Radio& r = c.event == Event::RxDr ? prx : ptx;
  const std::uint8_t config = r.spi.read(reg::CONFIG);
  // The masks are added to the value read back, so the power, role and CRC bits of the configured
  // radio survive.
  r.spi.write(reg::CONFIG, static_cast<std::uint8_t>(config | c.masks));
  // In the MaxRt case bring_up was skipped, and this is the time the PTX gets to settle after its
  // configuration.
  run_for(clock, ms(2));
  send(kReading);
  run_for(clock, ms(3));
  const std::uint8_t flag = c.event == Event::TxDs ? TX_DS : c.event == Event::MaxRt ? MAX_RT : RX_DR;
  EXPECT_EQ(r.spi.status() & flag, flag);  // the flag is set either way
  EXPECT_EQ(!r.chip.irq_level(), c.asserted);
  r.spi.write(reg::CONFIG, config);  // unmasking a pending flag asserts the pin at once
  EXPECT_FALSE(r.chip.irq_level());
  // In the MaxRt case clearing the flag also frees the kept payload to go out again. The pin is
  // checked before the clock moves, so no later MAX_RT can pull it low.
  r.spi.write(reg::STATUS, flag);
  EXPECT_TRUE(r.chip.irq_level());
}
INSTANTIATE_TEST_SUITE_P(Table, IrqMask,
                         ::testing::Values(MaskCase{Event::TxDs, 0x00, true}, MaskCase{Event::TxDs, 0x20, false},
                                           MaskCase{Event::TxDs, 0x50, true}, MaskCase{Event::MaxRt, 0x00, true},
                                           MaskCase{Event::MaxRt, 0x10, false}, MaskCase{Event::MaxRt, 0x60, true},
                                           MaskCase{Event::RxDr, 0x00, true}, MaskCase{Event::RxDr, 0x40, false},
                                           MaskCase{Event::RxDr, 0x30, true}),
                         test_names::ByPrint{});

// ---- Collisions ------------------------------------------------------------------------------------

struct CollisionCase {
  double offset_us;  // second transmitter's CE rise after the first's
  // The limit is exact: at 68 us the second packet starts 0.5 us before the first ends, and at
  // 68.5 us it starts just as the first ends, which is no overlap.
  bool collide;
};
void PrintTo(const CollisionCase& c, std::ostream* os) {
  *os << sim::strprintf("offset %.1f us: %s", c.offset_us, c.collide ? "collide" : "both arrive");
}
class Collision : public Air, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(Collision, OverlappingPacketsAreLostForTheReceiver) {
  Radio ptx2{clock, diag, air, "ptx2"};
  Link l;
  // Without ACKs the history holds just the two data packets, and no answer from the PRX can
  // interfere with the second one.
  l.auto_ack = false;
  configure(ptx.spi, l, false);
  configure(ptx2.spi, l, false);
  configure(prx.spi, l, true);
  prx.chip.set_ce(true);
  run_for(clock, ms(2));
  ptx.spi.payload(cmd::W_TX_PAYLOAD, {1, 1, 1, 1, 1, 1, 1, 1});
  ptx2.spi.payload(cmd::W_TX_PAYLOAD, {2, 2, 2, 2, 2, 2, 2, 2});
  // A start slightly in the future lets both CE edges be scheduled before the clock runs,
  // including the case with offset 0.
  const Picos t0 = clock.now() + us(1);
  clock.at(t0, [&] { ptx.chip.set_ce(true); });
  clock.at(t0 + us(GetParam().offset_us), [&] { ptx2.chip.set_ce(true); });
  run_for(clock, ms(2));
  ASSERT_EQ(air.history().size(), 2u);
  for (const auto& e : air.history()) {
    EXPECT_EQ(e.collided, GetParam().collide);
    EXPECT_EQ(outcome_at(e, "prx"), GetParam().collide ? RxOutcome::Collided : RxOutcome::Stored);
  }
  EXPECT_EQ(prx.chip.rx_fifo_count(), GetParam().collide ? 0u : 2u);
}
// A packet is 68.5 us on the air.
INSTANTIATE_TEST_SUITE_P(Offsets, Collision,
                         ::testing::Values(CollisionCase{0, true}, CollisionCase{40, true}, CollisionCase{68, true},
                                           CollisionCase{68.5, false}, CollisionCase{200, false}),
                         test_names::ByPrint{});

TEST_F(Air, OtherChannelsDoNotCollide) {
  Radio ptx2{clock, diag, air, "ptx2"};
  Link l;
  l.auto_ack = false;
  // Copied after auto-ack is switched off, so the two senders differ in the channel alone.
  Link other = l;
  other.channel = 40;
  configure(ptx.spi, l, false);
  configure(ptx2.spi, other, false);
  configure(prx.spi, l, true);
  prx.chip.set_ce(true);
  run_for(clock, ms(2));
  ptx.spi.payload(cmd::W_TX_PAYLOAD, {1});
  ptx2.spi.payload(cmd::W_TX_PAYLOAD, {2});
  ptx.chip.set_ce(true);
  ptx2.chip.set_ce(true);
  run_for(clock, ms(2));
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
}

// ---- ACK payloads, NO_ACK, reuse ---------------------------------------------------------------------

TEST_F(Air, AckPayloadReachesThePtx) {
  bring_up();
  // The low bits of the command carry the pipe number. The payload must be loaded before the
  // packet arrives, as it waits in the PRX's TX FIFO for the next ACK on that pipe.
  prx.spi.payload(cmd::W_ACK_PAYLOAD | 0, {0xAA, 0xBB});
  EXPECT_EQ(prx.chip.tx_fifo_count(), 1u);
  const Picos t0 = send(kReading);
  run_for(clock, ms(2));
  // The ACK is 16 bits longer: 89 bits.
  EXPECT_EQ(*ptx.irq_fell - t0, us(130 + 68.5 + 130 + 44.5 + 6));
  // The mask 0x7E drops TX_FULL and keeps the flags and RX_P_NO. RX_DR is set on the sender too,
  // because the ACK payload lands in its RX FIFO.
  EXPECT_EQ(ptx.spi.status() & 0x7E, RX_DR | TX_DS | 0x00);  // RX_P_NO 0
  EXPECT_EQ(ptx.spi.frame({cmd::R_RX_PL_WID, 0})[1], 2);
  EXPECT_EQ(ptx.spi.read_payload(2), (std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(prx.chip.tx_fifo_count(), 0u);
  // The PRX learns that its ACK payload arrived from the next new packet, not when it sent it.
  EXPECT_EQ(prx.spi.status() & (RX_DR | TX_DS), RX_DR);
  ptx.chip.set_ce(false);
  prx.irq_fell.reset();
  // The pin has to go high first: irq_fell records a falling level, and with RX_DR still pending
  // the next event would cause none.
  prx.spi.write(reg::STATUS, RX_DR);
  const Picos t1 = send(kReading);
  run_for(clock, ms(2));
  EXPECT_EQ(prx.spi.status() & (RX_DR | TX_DS), RX_DR | TX_DS);
  ASSERT_TRUE(prx.irq_fell);
  // 204.5 us after CE, so the confirmation comes at the end of the new packet and does not wait
  // for the ACK to it.
  EXPECT_EQ(*prx.irq_fell - t1, us(130 + 68.5 + 6));  // with the RX_DR of that packet
}

TEST_F(Air, AckPayloadNeedsDynamicLengthOnThePipe) {
  bring_up();
  prx.chip.set_ce(false);
  prx.spi.write(reg::DYNPD, 0x00);  // static width 8 on pipe 0
  prx.chip.set_ce(true);
  // Longer than the 130 us the PRX needs to settle back into RX after CE was low.
  run_for(clock, us(200));
  prx.spi.payload(cmd::W_ACK_PAYLOAD | 0, {0xAA});
  send(kReading);
  run_for(clock, ms(2));
  EXPECT_EQ(ptx.spi.status() & (RX_DR | TX_DS), TX_DS);  // an empty ACK
  // The ACK payload is not dropped: it stays queued in the PRX.
  EXPECT_EQ(prx.chip.tx_fifo_count(), 1u);
  EXPECT_EQ(diag.count_from("prx", sim::Category::GuestError), 1u);
}

TEST_F(Air, NoAckPacketIsNotAcknowledged) {
  bring_up();
  // Auto-ack stays enabled on both radios; the command marks this one packet, and the receiver
  // withholds its ACK because of that mark.
  const Picos t0 = send(kReading, cmd::W_TX_PAYLOAD_NOACK);
  run_for(clock, ms(2));
  EXPECT_EQ(*ptx.irq_fell - t0, us(130 + 68.5 + 6));
  EXPECT_EQ(ptx.spi.status() & (TX_DS | MAX_RT), TX_DS);
  ASSERT_EQ(events_from("ptx").size(), 1u);
  EXPECT_TRUE(events_from("ptx")[0]->packet.no_ack);
  EXPECT_TRUE(events_from("prx").empty());
  EXPECT_EQ(prx.chip.rx_fifo_count(), 1u);
}

TEST_F(Air, ReusedPayloadGoesOutAgainOnEveryCePulse) {
  bring_up();
  send(kReading);
  run_for(clock, ms(1));
  ptx.chip.set_ce(false);
  EXPECT_EQ(ptx.chip.tx_fifo_count(), 0u);
  ptx.spi.payload(cmd::W_TX_PAYLOAD, {7});
  // Given while CE is low, so the payload cannot leave the FIFO before reuse is in force.
  ptx.spi.command(cmd::REUSE_TX_PL);
  for (int i = 0; i < 3; ++i) {
    ptx.spi.write(reg::STATUS, 0x70);
    prx.spi.command(cmd::FLUSH_RX);
    ptx.chip.set_ce(true);
    // Long enough to start a transmission, yet CE is low again before the 130 us settling ends.
    // Each pulse therefore sends one packet; with CE held high the reused payload could repeat.
    run_for(clock, us(20));
    ptx.chip.set_ce(false);
    run_for(clock, ms(1));
  }
  const auto data = events_from("ptx");
  ASSERT_EQ(data.size(), 4u);  // the reading, then {7} on each of the three pulses
  // Three successful transmissions have not removed it, unlike the reading, which left the FIFO
  // after its ACK.
  EXPECT_EQ(ptx.chip.tx_fifo_count(), 1u);
  for (std::size_t i = 1; i < data.size(); ++i) {
    EXPECT_EQ(data[i]->packet.payload, std::vector<std::uint8_t>{7});
    EXPECT_EQ(data[i]->packet.pid, data[1]->packet.pid) << i;  // a reused payload keeps its PID
    // The first is new; the receiver takes the copies as duplicates, acknowledged and not stored.
    EXPECT_EQ(outcome_at(*data[i], "prx"), i == 1 ? RxOutcome::Stored : RxOutcome::Duplicate) << i;
  }
  EXPECT_NE(data[1]->packet.pid, data[0]->packet.pid);
  EXPECT_EQ(events_from("prx").size(), 4u);  // every one acknowledged
}

// ---- Power ---------------------------------------------------------------------------------------------

TEST_F(Air, PowerDownMidPacketAbortsIt) {
  bring_up();
  send(kReading);
  // The packet is on the air from 130 to 198.5 us after CE rose, so 150 us falls inside it.
  run_for(clock, us(150));
  ASSERT_EQ(ptx.chip.state(), sim::Nrf24l01p::State::Tx);
  // 0x0C clears PWR_UP and keeps the CRC bits.
  ptx.spi.write(reg::CONFIG, 0x0C);
  run_for(clock, ms(2));
  ASSERT_EQ(air.history().size(), 1u);
  EXPECT_TRUE(air.history()[0].aborted);
  EXPECT_EQ(prx.chip.rx_fifo_count(), 0u);
  // An aborted packet counts neither as sent nor as failed: the payload stays queued and no flag
  // is raised.
  EXPECT_EQ(ptx.chip.tx_fifo_count(), 1u);
  EXPECT_EQ(ptx.spi.status() & 0x70, 0);
}

}  // namespace
}  // namespace radio_test
