// The air between model radios: the CRC, air time, and the seeded impairments (loss, bit errors,
// lost acknowledgements), and the air log line.
#include <gtest/gtest.h>

#include <algorithm>

#include "esb_bench.h"

namespace radio_test {
namespace {

// ---- CRC, loss and bit errors ----------------------------------------------------------------------

std::vector<bool> bits_of(const std::string& s) {
  std::vector<bool> bits;
  for (unsigned char c : s) {
    // Most significant bit first, the order in which the bytes go on air: '1' (0x31) gives 0 0 1 1
    // 0 0 0 1.
    for (int i = 7; i >= 0; --i) bits.push_back((c >> i) & 1);
  }
  return bits;
}

// 0x29B1 is the well-known check value of this CRC for the digits 1 to 9. The last argument is the
// CRC width in bytes.
TEST(Crc, SixteenBitIsCcittFromAllOnes) {
  const auto bits = bits_of("123456789");
  EXPECT_EQ(sim::esb_crc(bits, bits.size(), 2), 0x29B1);
}

TEST(Crc, EverySingleBitErrorIsCaught) {
  auto bits = bits_of("sensor-1 23.4");
  for (unsigned width : {1u, 2u}) {
    const auto good = sim::esb_crc(bits, bits.size(), width);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      bits[i] = !bits[i];
      EXPECT_NE(sim::esb_crc(bits, bits.size(), width), good) << "bit " << i << " width " << width;
      // Flips the bit back, so that each round differs from the good message in exactly one of its
      // 104 bits.
      bits[i] = !bits[i];
    }
  }
}

// The sum is 8 preamble bits, the address, 9 control bits, the payload and the CRC. An empty
// payload gives 8 + 40 + 9 + 16 = 73 bits, or 36.5 us at 2 Mbit/s; 32 bytes add 256 bits, or 128
// us. At 250 kbit/s each bit lasts 4 us.
TEST(AirTime, FollowsBitsAndRate) {
  sim::RadioTuning t;  // 5-byte address, CRC-16, 2 Mbit/s
  EXPECT_EQ(sim::air_time(t, 0), us(36.5));
  EXPECT_EQ(sim::air_time(t, 32), us(164.5));
  t.address_width = 3;
  t.crc_bytes = 1;
  t.rate = sim::DataRate::k250Kbps;
  EXPECT_EQ(sim::air_time(t, 8), us(4.0 * (8 + 24 + 9 + 64 + 8)));
}

// Forty packets without acknowledgement through an impaired air; what the receiver got.
std::vector<RxOutcome> impaired_run(double loss, double ber, std::uint64_t seed,
                                    std::vector<std::vector<std::uint8_t>>* stored = nullptr) {
  // Clock, air and radios are new for each run, so two runs with the same arguments start from the
  // same state and the seed alone fixes the random sequence.
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  sim::Air air{clock};
  air.set_impairments(loss, ber, seed);
  Radio ptx{clock, diag, air, "ptx"};
  Radio prx{clock, diag, air, "prx"};
  Link l;
  // Without acknowledgements the sender does not repeat a packet, so one pass of the loop gives
  // one outcome.
  l.auto_ack = false;
  configure(ptx.spi, l, false);
  configure(prx.spi, l, true);
  prx.chip.set_ce(true);
  // Lets the radios finish their start-up before the first packet counts.
  run_for(clock, ms(2));
  std::vector<RxOutcome> outcomes;
  air.packet_ended.connect_forever([&](const sim::AirEvent& e) {
    for (const auto& r : e.receivers) outcomes.push_back(r.outcome);
  });
  for (int i = 0; i < 40; ++i) {
    ptx.spi.payload(cmd::W_TX_PAYLOAD, {std::uint8_t(i), 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70});
    ptx.chip.set_ce(true);
    run_for(clock, us(400));
    ptx.chip.set_ce(false);
    // A lost or damaged packet leaves nothing to read. Reading after each packet also keeps the
    // receive FIFO from filling up, which would turn later packets away.
    if (prx.chip.rx_fifo_count() > 0) {
      auto got = prx.spi.read_payload(8);
      if (stored) stored->push_back(got);
    }
  }
  return outcomes;
}

TEST(Impairments, LossIsRepeatableForASeed) {
  const auto a = impaired_run(0.3, 0, 7);
  const auto b = impaired_run(0.3, 0, 7);
  const auto c = impaired_run(0.3, 0, 8);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const auto lost = std::count(a.begin(), a.end(), RxOutcome::Lost);
  // About 12 of 40 packets are expected to be lost at 0.3; the wide limits accept 5 to 23,
  // whatever sequence the seed gives.
  EXPECT_GT(lost, 4);
  EXPECT_LT(lost, 24);
  EXPECT_EQ(std::count(a.begin(), a.end(), RxOutcome::Stored), 40 - lost);
  const auto clean = impaired_run(0, 0, 7);
  EXPECT_EQ(std::count(clean.begin(), clean.end(), RxOutcome::Stored), 40);
}

TEST(Impairments, BitErrorsFailTheCrcAndNeverDeliverACorruptPayload) {
  std::vector<std::vector<std::uint8_t>> stored;
  const auto outcomes = impaired_run(0, 0.004, 3, &stored);
  const auto bad = std::count_if(outcomes.begin(), outcomes.end(),
                                 [](RxOutcome o) { return o == RxOutcome::CrcError || o == RxOutcome::NoPipe; });
  EXPECT_GT(bad, 0);
  EXPECT_GT(stored.size(), 0u);
  for (const auto& p : stored) {
    // The first byte is the packet's index and differs each time, so only the seven constant bytes
    // are compared.
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 1, p.end()),
              (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}));
  }
  EXPECT_EQ(impaired_run(0, 0.004, 3), outcomes);
}

// The 68.5 us in the line is 8 + 40 + 9 + 64 + 16 = 137 bits at 2 Mbit/s.
TEST_F(Air, EventLineNamesSenderPacketAndReceivers) {
  bring_up();
  send(kReading);
  run_for(clock, ms(2));
  const std::string line = sim::format_air_event(*events_from("ptx")[0]);
  EXPECT_NE(
      line.find(
          "ptx DATA ch 85 2M 5555555555 pid 1 8 bytes 20 20 20 20 32 33 2E 34  (68.5 us)  -> prx: stored (pipe 0)"),
      std::string::npos)
      << line;
}

// Forty acknowledged packets with a share of the ACKs lost (no retransmission): what the sender heard.
std::vector<RxOutcome> ack_loss_run(double ack_loss, std::uint64_t seed, unsigned* data_lost) {
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  sim::Air air{clock};
  air.set_impairments(0, 0, seed);
  air.set_ack_loss(ack_loss);
  Radio ptx{clock, diag, air, "ptx"};
  Radio prx{clock, diag, air, "prx"};
  Link l;
  l.retr = 0x10;  // ARD 500 us, ARC 0
  configure(ptx.spi, l, false);
  configure(prx.spi, l, true);
  prx.chip.set_ce(true);
  run_for(clock, ms(2));
  std::vector<RxOutcome> heard;
  *data_lost = 0;
  air.packet_ended.connect_forever([&](const sim::AirEvent& e) {
    for (const auto& r : e.receivers) {
      // Both directions pass through this handler. Outcomes of ACK packets are what the sender
      // heard; a data packet that was not stored is only counted, so the caller can tell whether
      // the ACK loss touched data as well.
      if (e.packet.is_ack)
        heard.push_back(r.outcome);
      else if (r.outcome != RxOutcome::Stored)
        ++*data_lost;
    }
  });
  for (int i = 0; i < 40; ++i) {
    ptx.spi.payload(cmd::W_TX_PAYLOAD, {std::uint8_t(i)});
    ptx.chip.set_ce(true);
    run_for(clock, us(20));
    ptx.chip.set_ce(false);
    // Outlasts the 500 us wait for an ACK, so the sender has either succeeded or given up before
    // the clean-up.
    run_for(clock, us(900));
    // After a missed ACK the payload stays in the TX FIFO and MAX_RT blocks further sending, so
    // both are cleared; 0x70 clears all three interrupt flags. The receiver's payloads are never
    // read here, so they are flushed before its FIFO fills and it stops acknowledging.
    ptx.spi.command(cmd::FLUSH_TX);
    ptx.spi.write(reg::STATUS, 0x70);
    prx.spi.command(cmd::FLUSH_RX);
  }
  return heard;
}

TEST(Impairments, AckLossTakesOnlyAcknowledgementsRepeatablyForASeed) {
  unsigned data_lost = 0;
  const auto a = ack_loss_run(0.5, 7, &data_lost);
  EXPECT_EQ(data_lost, 0u);
  // All 40 data packets arrive, so there are 40 ACKs to lose or hear. Half lost means about 20; 9
  // to 31 are accepted.
  ASSERT_EQ(a.size(), 40u);
  const auto lost = std::count(a.begin(), a.end(), RxOutcome::Lost);
  EXPECT_GT(lost, 8);
  EXPECT_LT(lost, 32);
  EXPECT_EQ(std::count(a.begin(), a.end(), RxOutcome::Stored), 40 - lost);
  EXPECT_EQ(ack_loss_run(0.5, 7, &data_lost), a);
  EXPECT_NE(ack_loss_run(0.5, 8, &data_lost), a);
  const auto none = ack_loss_run(0, 7, &data_lost);
  EXPECT_EQ(std::count(none.begin(), none.end(), RxOutcome::Stored), 40);
}

}  // namespace
}  // namespace radio_test
