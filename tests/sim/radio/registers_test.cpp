// The radio's SPI port and register file, seen from the bus: reset values, STATUS as the first
// byte, field masks and widths, FIFO flags, the CSN falling-edge rule and the warnings.
#include <gtest/gtest.h>

#include "case_name.h"
#include "spi_master.h"

namespace radio_test {
namespace {

struct Bench : ::testing::Test {
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  sim::Air air{clock};
  sim::Nrf24l01p radio{clock, diag, air, "radio"};
  SpiMaster spi{clock, radio};

  // Reports of every kind but info from the radio.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& r : diag.reports()) n += r.source == "radio" && r.category != sim::Category::Info;
    return n;
  }
  // The model counted this kind of misuse and reported it under the given category.
  bool warned(sim::Nrf24l01p::Warn kind, sim::Category c = sim::Category::GuestError) const {
    return radio.warnings_of(kind) > 0 && diag.count_from("radio", c) > 0;
  }
};

// ---- Reset values --------------------------------------------------------------------------------

struct ResetCase {
  std::uint8_t addr;
  std::uint8_t value;
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << sim::strprintf("reg %02X = %02X", c.addr, c.value); }
class ResetValues : public Bench, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetValues, ReadBackOverSpi) {
  EXPECT_EQ(spi.read(GetParam().addr), GetParam().value);
  EXPECT_EQ(warnings(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, ResetValues,
                         ::testing::Values(ResetCase{0x00, 0x08}, ResetCase{0x01, 0x3F}, ResetCase{0x02, 0x03},
                                           ResetCase{0x03, 0x03}, ResetCase{0x04, 0x03}, ResetCase{0x05, 0x02},
                                           ResetCase{0x06, 0x0E}, ResetCase{0x07, 0x0E}, ResetCase{0x08, 0x00},
                                           ResetCase{0x09, 0x00}, ResetCase{0x0C, 0xC3}, ResetCase{0x0D, 0xC4},
                                           ResetCase{0x0E, 0xC5}, ResetCase{0x0F, 0xC6}, ResetCase{0x11, 0x00},
                                           ResetCase{0x16, 0x00}, ResetCase{0x17, 0x11}, ResetCase{0x1C, 0x00},
                                           ResetCase{0x1D, 0x00}),
                         test_names::ByPrint{});

TEST_F(Bench, AddressRegistersResetAndReadLeastSignificantByteFirst) {
  EXPECT_EQ(spi.read(reg::RX_ADDR_P0, 5), (std::vector<std::uint8_t>{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(spi.read(reg::RX_ADDR_P1, 5), (std::vector<std::uint8_t>{0xC2, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(spi.read(reg::TX_ADDR, 5), (std::vector<std::uint8_t>{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  spi.write(reg::TX_ADDR, {0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(spi.read(reg::TX_ADDR, 5), (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05}));
}

TEST_F(Bench, PowerOnResetRestoresEverything) {
  spi.write(reg::RF_CH, 0x55);
  spi.write(reg::CONFIG, 0x0E);
  spi.payload(cmd::W_TX_PAYLOAD, {1, 2, 3});
  radio.power_on_reset();
  spi.frame({});  // a first CSN fall after power-up
  EXPECT_EQ(spi.read(reg::RF_CH), 0x02);
  EXPECT_EQ(spi.read(reg::CONFIG), 0x08);
  EXPECT_EQ(radio.tx_fifo_count(), 0u);
  EXPECT_EQ(radio.state(), sim::Nrf24l01p::State::PowerDown);
}

// ---- STATUS on the first byte ------------------------------------------------------------------------

TEST_F(Bench, EveryCommandClocksOutStatusFirst) {
  // Make STATUS differ from its reset value: TX FIFO full sets TX_FULL.
  for (int i = 0; i < 3; ++i) spi.payload(cmd::W_TX_PAYLOAD, {std::uint8_t(i)});
  const std::uint8_t expected = 0x0F;
  const std::vector<std::vector<std::uint8_t>> frames = {{0x00, 0}, {0x25, 0x10}, {0x61, 0}, {0xFF},
                                                         {0x60, 0}, {0xE2},       {0xE3},    {0x0A, 0, 0, 0, 0, 0}};
  for (const auto& f : frames) {
    EXPECT_EQ(spi.frame(f)[0], expected) << "command " << int(f[0]);
  }
  EXPECT_EQ(spi.frame({0xE1})[0], expected);  // the flush takes effect after STATUS went out
  EXPECT_EQ(spi.status(), 0x0E);
}

// The device defines only STATUS on MISO during a write; the model drives 00 for the data bytes,
// neither STATUS again nor the bytes going in.
TEST_F(Bench, MisoCarriesZerosAfterTheStatusOfAWrite) {
  spi.write(reg::FEATURE, 0x03);  // EN_ACK_PAY, EN_DYN_ACK
  const std::vector<std::vector<std::uint8_t>> frames = {
      {0x20, 0x0E}, {0x30, 0xE7, 0x11, 0x22, 0x33, 0x44}, {0xA0, 0xFF, 0x0E, 0x55}, {0xA8, 0x0E, 0xFF}, {0xB0, 0x0E}};
  for (const auto& f : frames) {
    const auto miso = spi.frame(f);
    EXPECT_EQ(miso[0], 0x0E) << "command " << int(f[0]);
    EXPECT_EQ(std::vector<std::uint8_t>(miso.begin() + 1, miso.end()), std::vector<std::uint8_t>(f.size() - 1, 0))
        << "command " << int(f[0]);
  }
  EXPECT_EQ(warnings(), 0u);
}

// ---- Field masks and widths ---------------------------------------------------------------------------

struct MaskCase {
  std::uint8_t addr;
  std::uint8_t written;
  std::uint8_t read_back;
  bool warns;  // a reserved bit set, an illegal value, or a read-only register
};
void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << sim::strprintf("reg %02X <- %02X reads %02X%s", c.addr, c.written, c.read_back, c.warns ? " warns" : "");
}
class RegisterMasks : public Bench, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(RegisterMasks, WritableBitsOnly) {
  const auto& c = GetParam();
  spi.write(c.addr, c.written);
  EXPECT_EQ(spi.read(c.addr), c.read_back);
  EXPECT_EQ(warnings() > 0, c.warns);
}
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterMasks,
    ::testing::Values(MaskCase{reg::CONFIG, 0x7C, 0x7C, false},  // PWR_UP off: stays powered down
                      MaskCase{reg::CONFIG, 0x80, 0x00, true},   // bit 7 reserved
                      MaskCase{reg::EN_AA, 0xFF, 0x3F, true},    // only six pipes
                      MaskCase{reg::EN_RXADDR, 0x3F, 0x3F, false}, MaskCase{reg::SETUP_AW, 0x01, 0x01, false},
                      MaskCase{reg::SETUP_AW, 0x00, 0x00, true},  // AW 00 is illegal
                      MaskCase{reg::SETUP_RETR, 0xFF, 0xFF, false}, MaskCase{reg::RF_CH, 0xFF, 0x7F, true},
                      MaskCase{reg::RF_SETUP, 0x26, 0x26, false},
                      MaskCase{reg::STATUS, 0x0F, 0x0E, false},      // RX_P_NO and TX_FULL are read-only
                      MaskCase{reg::OBSERVE_TX, 0xFF, 0x00, true},   // read-only register
                      MaskCase{reg::FIFO_STATUS, 0x00, 0x11, true},  // read-only register
                      MaskCase{reg::RX_PW_P0, 0x20, 0x20, false},
                      MaskCase{reg::RX_PW_P0, 0x21, 0x21, true},  // above 32 bytes
                      MaskCase{reg::RX_PW_P0, 0xC8, 0x08, true}, MaskCase{reg::DYNPD, 0xFF, 0x3F, true},
                      MaskCase{reg::FEATURE, 0x07, 0x07, false}, MaskCase{reg::FEATURE, 0xFF, 0x07, true},
                      MaskCase{0x18, 0x55, 0x00, true}),
    test_names::ByPrint{});  // undefined address

// What each write warns about, by kind and category: reserved bits written 1, the carrier test
// bits (on the chip, not modelled), a read-only register.
struct KindCase {
  std::uint8_t addr;
  std::uint8_t written;
  sim::Nrf24l01p::Warn kind;
  sim::Category category;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << sim::strprintf("reg %02X <- %02X", c.addr, c.written); }
class WriteKinds : public Bench, public ::testing::WithParamInterface<KindCase> {};

TEST_P(WriteKinds, AreReportedOnceUnderTheirKind) {
  const auto& c = GetParam();
  spi.write(c.addr, c.written);
  EXPECT_EQ(radio.warnings_of(c.kind), 1u);
  EXPECT_EQ(diag.count_from("radio", c.category), 1u);
  EXPECT_EQ(warnings(), 1u);
}
using W = sim::Nrf24l01p::Warn;
INSTANTIATE_TEST_SUITE_P(
    Table, WriteKinds,
    ::testing::Values(KindCase{reg::RF_SETUP, 0x8E, W::Unimplemented, sim::Category::Unimplemented},  // CONT_WAVE
                      KindCase{reg::RF_SETUP, 0x1E, W::Unimplemented, sim::Category::Unimplemented},  // PLL_LOCK
                      KindCase{reg::RF_SETUP, 0x4E, W::ReservedBits, sim::Category::GuestError},
                      KindCase{reg::STATUS, 0x80, W::ReservedBits, sim::Category::GuestError},
                      KindCase{reg::SETUP_AW, 0x07, W::ReservedBits, sim::Category::GuestError},
                      KindCase{reg::RPD, 0x01, W::ReservedBits, sim::Category::GuestError}),  // read-only
    test_names::ByPrint{});

// The register file holds what the bus reads for the plain registers, and STATUS's stored byte
// is the interrupt flags alone (the pipe number and TX_FULL come from the FIFOs).
TEST_F(Bench, TheRegisterFileHoldsWhatTheBusReads) {
  spi.write(reg::RF_CH, 0x28);
  spi.write(reg::SETUP_RETR, 0x5F);
  spi.write(reg::RX_PW_P0, 0x08);
  spi.write(reg::CONFIG, 0x0E);
  run_for(clock, ms(2));
  spi.payload(cmd::W_TX_PAYLOAD, {1});
  radio.set_ce(true);
  run_for(clock, ms(30));  // no receiver: MAX_RT after 15 retransmissions
  const auto& file = radio.registers();
  for (std::uint8_t addr : {reg::CONFIG, reg::RF_CH, reg::SETUP_RETR, reg::RX_PW_P0, reg::OBSERVE_TX})
    EXPECT_EQ(file.reg(addr), spi.read(addr)) << sim::strprintf("reg %02X", addr);
  EXPECT_EQ(spi.read(reg::OBSERVE_TX), 0x1F) << "one packet lost, 15 retransmissions";
  EXPECT_EQ(file.reg(reg::STATUS), MAX_RT);
  EXPECT_EQ(spi.status(), MAX_RT | 0x0E);
  EXPECT_EQ(file.values().size(), file.table().size());
}

TEST_F(Bench, PipesTwoToFiveOwnOneByteAndShareTheRestWithPipeOne) {
  spi.write(reg::RX_ADDR_P1, {0x10, 0x20, 0x30, 0x40, 0x50});
  spi.write(reg::RX_ADDR_P2, {0x99});
  EXPECT_EQ(radio.addr_reg(reg::RX_ADDR_P2), (std::array<std::uint8_t, 5>{0x99, 0x20, 0x30, 0x40, 0x50}));
  EXPECT_EQ(spi.read(reg::RX_ADDR_P2), 0x99);
}

TEST_F(Bench, CsnRisingMidAddressWriteKeepsTheBytesReceived) {
  spi.write(reg::RX_ADDR_P0, {0x11, 0x22});  // 5-byte width: CSN rises after two bytes
  EXPECT_EQ(radio.addr_reg(reg::RX_ADDR_P0), (std::array<std::uint8_t, 5>{0x11, 0x22, 0xE7, 0xE7, 0xE7}));
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::PartialWrite));
}

TEST_F(Bench, ThreeByteWidthNeedsOnlyThreeBytes) {
  spi.write(reg::SETUP_AW, 0x01);
  spi.write(reg::TX_ADDR, {0x11, 0x22, 0x33});
  EXPECT_EQ(radio.addr_reg(reg::TX_ADDR), (std::array<std::uint8_t, 5>{0x11, 0x22, 0x33, 0xE7, 0xE7}));
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(Bench, ExtraBytesAfterAFiveByteAddressAreIgnored) {
  spi.write(reg::TX_ADDR, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(radio.addr_reg(reg::TX_ADDR), (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::RegisterLength));
}

TEST_F(Bench, StatusFlagsClearOnlyWhereOneIsWritten) {
  // MAX_RT with no receiver: PTX, auto-ack on, ARC 0.
  spi.write(reg::CONFIG, 0x0E);
  run_for(clock, ms(2));
  spi.payload(cmd::W_TX_PAYLOAD, {1});
  radio.set_ce(true);
  run_for(clock, ms(2));
  ASSERT_EQ(spi.status() & MAX_RT, MAX_RT);
  spi.write(reg::STATUS, 0x60);  // RX_DR and TX_DS only
  EXPECT_EQ(spi.status() & MAX_RT, MAX_RT);
  spi.write(reg::STATUS, 0x10);
  EXPECT_EQ(spi.status() & MAX_RT, 0);
}

// ---- FIFOs ---------------------------------------------------------------------------------------

TEST_F(Bench, TxFifoFullAndEmptyFlags) {
  struct Step {
    int payloads;
    std::uint8_t fifo_status;
    std::uint8_t status;
  };
  const Step steps[] = {{0, 0x11, 0x0E}, {1, 0x01, 0x0E}, {2, 0x01, 0x0E}, {3, 0x21, 0x0F}};
  int written = 0;
  for (const auto& s : steps) {
    while (written < s.payloads) spi.payload(cmd::W_TX_PAYLOAD, {std::uint8_t(written++)});
    EXPECT_EQ(spi.read(reg::FIFO_STATUS), s.fifo_status) << s.payloads << " payloads";
    EXPECT_EQ(spi.status(), s.status) << s.payloads << " payloads";
  }
  spi.payload(cmd::W_TX_PAYLOAD, {9});
  EXPECT_EQ(radio.tx_fifo_count(), 3u);
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::TxFull));
  spi.command(cmd::FLUSH_TX);
  EXPECT_EQ(spi.read(reg::FIFO_STATUS), 0x11);
  EXPECT_EQ(radio.tx_fifo_count(), 0u);
}

TEST_F(Bench, ReuseFlagSetByReuseAndClearedByFlush) {
  spi.payload(cmd::W_TX_PAYLOAD, {1});
  spi.command(cmd::REUSE_TX_PL);
  EXPECT_EQ(spi.read(reg::FIFO_STATUS) & 0x40, 0x40);
  spi.command(cmd::FLUSH_TX);
  EXPECT_EQ(spi.read(reg::FIFO_STATUS), 0x11);
}

TEST_F(Bench, PayloadOfMoreThan32BytesIsCut) {
  spi.payload(cmd::W_TX_PAYLOAD, std::vector<std::uint8_t>(40, 0xAB));
  EXPECT_EQ(radio.tx_fifo_count(), 1u);
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::PayloadLength));
}

// ---- The CSN falling-edge rule ------------------------------------------------------------------

TEST_F(Bench, NothingHappensUntilCsnHasFallenOnceAfterPowerUp) {
  radio.set_csn(false);  // held low across power-up: no falling edge
  radio.power_on_reset();
  EXPECT_FALSE(radio.selected());
  std::vector<std::uint8_t> miso;
  for (std::uint8_t b : {std::uint8_t(0x25), std::uint8_t(0x40)}) miso.push_back(spi.byte(b));
  EXPECT_EQ(miso, (std::vector<std::uint8_t>{0xFF, 0xFF}));  // MISO not driven
  radio.set_csn(true);
  EXPECT_EQ(spi.read(reg::RF_CH), 0x02);  // the write was never seen
  EXPECT_EQ(spi.write(reg::RF_CH, 0x40), 0x0E);
  EXPECT_EQ(spi.read(reg::RF_CH), 0x40);
}

// A board whose CSN line starts low (a pin not yet configured) connects a level, not an edge:
// nothing is selected and no frame is logged until the line has risen and fallen.
TEST_F(Bench, ALineConnectedLowIsNoFallingEdge) {
  sim::Nrf24l01p fresh(clock, diag, air, "fresh");
  std::vector<sim::SpiFrameRecord> frames;
  fresh.frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
  fresh.connect_csn(false);
  EXPECT_FALSE(fresh.selected());
  fresh.set_csn(true);
  EXPECT_TRUE(frames.empty());
  fresh.set_csn(false);
  EXPECT_TRUE(fresh.selected());
}

TEST_F(Bench, ACommandStartsOnlyAtAFallingEdge) {
  // A second command byte in the same frame is data, not a command.
  spi.frame({0x25, 0x10, 0x25, 0x20});
  EXPECT_EQ(spi.read(reg::RF_CH), 0x10);
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::RegisterLength));
  // FLUSH_TX given as the data byte of a NOP frame does not flush.
  spi.payload(cmd::W_TX_PAYLOAD, {1});
  spi.frame({0xFF, 0xE1});
  EXPECT_EQ(radio.tx_fifo_count(), 1u);
}

// ---- Use outside the data sheet ------------------------------------------------------------------

TEST_F(Bench, FastClockAndWrongModeAreReported) {
  SpiMaster fast(clock, radio, 16'000'000);
  fast.read(reg::CONFIG);
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::SckFast, sim::Category::OutOfDatasheet));
  SpiMaster mode3(clock, radio);
  mode3.cpol = mode3.cpha = true;
  mode3.read(reg::CONFIG);
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::SpiMode, sim::Category::OutOfDatasheet));
}

TEST_F(Bench, CommandsNeedTheirFeatureBits) {
  spi.payload(cmd::W_TX_PAYLOAD_NOACK, {1});
  spi.payload(cmd::W_ACK_PAYLOAD, {2});
  EXPECT_EQ(radio.tx_fifo_count(), 0u);
  EXPECT_EQ(radio.warnings_of(sim::Nrf24l01p::Warn::Feature), 2u) << "W_TX_PAYLOAD_NOACK and W_ACK_PAYLOAD refused";
  EXPECT_EQ(diag.count_from("radio", sim::Category::GuestError), 2u);
  spi.write(reg::FEATURE, 0x07);
  spi.payload(cmd::W_TX_PAYLOAD_NOACK, {1});
  spi.payload(cmd::W_ACK_PAYLOAD, {2});
  EXPECT_EQ(radio.tx_fifo_count(), 2u);
}

TEST_F(Bench, ReadingAnEmptyRxFifoIsReported) {
  EXPECT_EQ(spi.read_payload(8), std::vector<std::uint8_t>(8, 0));
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::RxEmpty));
}

TEST_F(Bench, RfConfigChangeWhileListeningIsReported) {
  spi.write(reg::CONFIG, 0x0F);
  radio.set_ce(true);
  run_for(clock, ms(2));
  ASSERT_EQ(radio.state(), sim::Nrf24l01p::State::Rx);
  spi.write(reg::STATUS, 0x70);  // clearing flags in RX is normal use
  EXPECT_EQ(warnings(), 0u);
  spi.write(reg::RF_CH, 10);
  EXPECT_TRUE(warned(sim::Nrf24l01p::Warn::RegWriteActive));
}

TEST_F(Bench, ARepeatedFaultIsReportedABoundedNumberOfTimes) {
  for (int i = 0; i < 50; ++i) spi.read_payload(1);
  EXPECT_EQ(warnings(), sim::Nrf24l01p::kWarningsPerKind + 1);
  EXPECT_EQ(radio.warnings_suppressed(), 50 - sim::Nrf24l01p::kWarningsPerKind);
  const auto infos = diag.count_from("radio", sim::Category::Info);
  diag.report_repeats();
  EXPECT_EQ(diag.count_from("radio", sim::Category::Info), infos + 1) << "the rest summed up once";
}

// A warning that may come with every byte (SCK too fast) is counted and bounded like the others,
// though its text is only made when it is reported.
TEST_F(Bench, APerByteWarningIsCountedLikeTheOthers) {
  SpiMaster fast(clock, radio, 16'000'000);
  for (int i = 0; i < 25; ++i) fast.read(reg::CONFIG);  // two bytes a read
  EXPECT_EQ(radio.warnings_of(sim::Nrf24l01p::Warn::SckFast), 50u);
  EXPECT_EQ(warnings(), sim::Nrf24l01p::kWarningsPerKind + 1);
  EXPECT_EQ(radio.warnings_suppressed(), 50 - sim::Nrf24l01p::kWarningsPerKind);
}

TEST_F(Bench, WarningsCarryTheSimulatedTime) {
  run_for(clock, ms(3));
  spi.read_payload(1);
  ASSERT_FALSE(diag.reports().empty());
  EXPECT_GE(diag.reports().back().time, ms(3));
  EXPECT_LT(diag.reports().back().time, ms(3) + us(5));
}

// ---- States and their timings ----------------------------------------------------------------------

TEST_F(Bench, PowerUpTakesTpd2stbyAndRxTakesTstby2a) {
  using S = sim::Nrf24l01p::State;
  radio.set_ce(true);
  spi.write(reg::CONFIG, 0x0B);                           // PWR_UP, PRIM_RX
  const Picos up = clock.now() - 100 * sim::kPicosPerNs;  // the write took effect when CSN rose, 100 ns ago
  EXPECT_EQ(radio.state(), S::Startup);
  run_until(clock, up + sim::Nrf24l01p::kTpd2stby - 1);
  EXPECT_EQ(radio.state(), S::Startup);
  run_until(clock, up + sim::Nrf24l01p::kTpd2stby);
  EXPECT_EQ(radio.state(), S::RxSettling);
  run_until(clock, up + sim::Nrf24l01p::kTpd2stby + sim::Nrf24l01p::kTstby2a - 1);
  EXPECT_EQ(radio.state(), S::RxSettling);
  run_until(clock, up + sim::Nrf24l01p::kTpd2stby + sim::Nrf24l01p::kTstby2a);
  EXPECT_EQ(radio.state(), S::Rx);
  radio.set_ce(false);
  EXPECT_EQ(radio.state(), S::StandbyI);
  spi.write(reg::CONFIG, 0x09);
  EXPECT_EQ(radio.state(), S::PowerDown);
}

TEST_F(Bench, PtxWithCeHighWaitsInStandbyIIUntilAPayloadComes) {
  using S = sim::Nrf24l01p::State;
  spi.write(reg::CONFIG, 0x0A);
  run_for(clock, ms(2));
  EXPECT_EQ(radio.state(), S::StandbyI);
  radio.set_ce(true);
  EXPECT_EQ(radio.state(), S::StandbyII);
  spi.payload(cmd::W_TX_PAYLOAD, {1});
  EXPECT_EQ(radio.state(), S::TxSettling);
}

// ---- The decoded frame log -----------------------------------------------------------------------

TEST_F(Bench, FrameLogDecodesCommandRegisterAndData) {
  std::vector<sim::SpiFrameRecord> frames;
  radio.frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
  spi.write(reg::CONFIG, 0x0E);
  spi.read(reg::RF_CH);
  spi.payload(cmd::W_TX_PAYLOAD, {0x20, 0x32});
  spi.command(cmd::FLUSH_TX);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].command, "W_REGISTER");
  EXPECT_EQ(frames[0].reg, "CONFIG");
  EXPECT_LT(frames[0].start, frames[0].end);
  const std::string lines[] = {"W_REGISTER CONFIG <- 0E  status 0E", "R_REGISTER RF_CH -> 02  status 0E",
                               "W_TX_PAYLOAD <- 20 32  status 0E", "FLUSH_TX  status 0E"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sim::format_spi_frame(frames[i]).substr(19), lines[i]);
    EXPECT_EQ(sim::format_spi_frame(frames[i], true).substr(19), "radio  " + lines[i]);
  }
  EXPECT_EQ(sim::format_spi_frame(frames[0]).substr(0, 19), "    0.000000000 s  ");
}

}  // namespace
}  // namespace radio_test
