/*
 * Runs SPI1 as a master through its registers and checks byte timing, FIFO levels, flags and the
 * handling of wrong configurations. The fixture sets an 80 MHz clock, attaches a scripted device
 * and selects 8-bit frames; a test then enables the master. A byte written to DR passes through
 * the transmit FIFO to the device's exchange, and the answer comes back through the receive FIFO.
 * The device records what it is given and when, so a test can compare both ends of a transfer.
 */
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

constexpr std::uint32_t CPHA = 1u << 0, CPOL = 1u << 1, MSTR = 1u << 2, SPE = 1u << 6, LSBFIRST = 1u << 7,
                        SSI = 1u << 8, SSM = 1u << 9;
constexpr std::uint32_t FRXTH = 1u << 12;
constexpr std::uint32_t RXNE = 1u << 0, TXE = 1u << 1, MODF = 1u << 5, OVR = 1u << 6, BSY = 1u << 7;
// The two-bit level does not tell three bytes from four: the FIFO test below reads 1, 2, 3, 3
// after its four writes.
constexpr std::uint32_t frlvl(std::uint32_t sr) { return (sr >> 9) & 3u; }
constexpr std::uint32_t ftlvl(std::uint32_t sr) { return (sr >> 11) & 3u; }

// A device on the bus: sees every byte while selected, answers from a script.
class FakeDevice final : public sim::SpiDevice {
 public:
  bool selected() const override { return select; }
  std::uint8_t exchange(const sim::SpiByte& b) override {
    seen.push_back(b);
    at.push_back(now());
    // `next` counts on past the end of the script, where the answer is 0xFF. Replies assigned
    // after n exchanges are therefore taken from index n, not from 0.
    const std::uint8_t out = next < replies.size() ? replies[next] : 0xFF;
    ++next;
    return out;
  }
  // Must be set before the first exchange, as calling an empty std::function throws.
  std::function<Picos()> now;
  bool select = true;
  std::vector<std::uint8_t> replies;
  std::size_t next = 0;
  std::vector<sim::SpiByte> seen;
  std::vector<Picos> at;
};

class SpiTest : public Chip {
 protected:
  SpiTest() {
    clock_80mhz();
    set_bits(addr::RCC_APB2ENR, 1u << 12);
    dev.now = [this] { return sched.now(); };
    chip.spi1().attach(dev);
    // 0x0700 selects 8-bit frames, and FRXTH raises RXNE at one byte, so tests that send single
    // bytes can wait for it.
    w32(addr::SPI1_CR2, 0x0700 | FRXTH);
  }
  // SSI holds the software-managed NSS high; without it the same write ends in a mode fault. The
  // whole of CR1 is replaced, so `extra` must carry the divider and mode bits; with none, SCK is
  // 40 MHz.
  void master(std::uint32_t extra = 0) { w32(addr::SPI1_CR1, MSTR | SSM | SSI | SPE | extra); }
  FakeDevice dev;
};

class SpiBaudRates : public SpiTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SpiBaudRates, ByteTakesEightSckPeriodsOfPclk2Divided) {
  const unsigned br = GetParam();
  // BR = 0 divides by 2 for 40 MHz, BR = 7 by 256 for 312.5 kHz. Each of the eight rates gives a
  // whole number of picoseconds per bit, from 25,000 to 3,200,000, so the comparisons below can be
  // exact.
  const std::uint64_t sck = 80'000'000u >> (br + 1);
  master(br << 3);
  const Picos start = sched.now();
  w8(addr::SPI1_DR, 0xA5);
  EXPECT_TRUE(r32(addr::SPI1_SR) & BSY);
  run_until([&] { return r32(addr::SPI1_SR) & RXNE; });
  ASSERT_EQ(dev.seen.size(), 1u);
  EXPECT_EQ(dev.seen[0].sck_hz, sck);
  EXPECT_EQ(dev.seen[0].bit_period, sim::kPicosPerSecond / sck);
  EXPECT_EQ(dev.seen[0].start, start);
  EXPECT_EQ(dev.at[0] - start, 8 * sim::kPicosPerSecond / sck);
  EXPECT_FALSE(r32(addr::SPI1_SR) & BSY);
}
INSTANTIATE_TEST_SUITE_P(BR, SpiBaudRates, ::testing::Range(0u, 8u), test_names::Value{"BR"});

TEST_F(SpiTest, Br2At80MHzIs10MHzAnd800nsPerByte) {
  master(2u << 3);
  EXPECT_EQ(chip.spi1().sck_hz(), 10'000'000u);
  w8(addr::SPI1_DR, 0x01);
  w8(addr::SPI1_DR, 0x02);
  run_until([&] { return dev.seen.size() == 2; });
  EXPECT_EQ(dev.at[0], dev.seen[0].start + 800 * kPicosPerNs);
  EXPECT_EQ(dev.at[1], dev.at[0] + 800 * kPicosPerNs) << "back-to-back from the FIFO";
}

TEST_F(SpiTest, DebuggerPeekLeavesTheRxFifoAsItIs) {
  master();
  dev.replies = {0x11, 0x22};
  w8(addr::SPI1_DR, 0x01);
  w8(addr::SPI1_DR, 0x02);
  run_until([&] { return chip.spi1().rx_level() == 2; });
  EXPECT_EQ(bus.peek(addr::SPI1_DR, 1), 0x11u);
  // The byte received first is the low half.
  EXPECT_EQ(bus.peek(addr::SPI1_DR, 2), 0x2211u) << "a half-word read would pop both";
  EXPECT_EQ(bus.peek(addr::SPI1_DR, 1), 0x11u) << "peeking twice sees the same front";
  ASSERT_TRUE(bus.peek(addr::SPI1_SR, 4).has_value());
  EXPECT_EQ(frlvl(*bus.peek(addr::SPI1_SR, 4)), 2u);
  EXPECT_EQ(chip.spi1().rx_level(), 2u);
  EXPECT_EQ(r8(addr::SPI1_DR), 0x11u);
  EXPECT_EQ(r8(addr::SPI1_DR), 0x22u);
  EXPECT_EQ(bus.peek(addr::SPI1_DR, 1), 0u);
  EXPECT_EQ(warnings("SPI1"), 0u) << "a peek of the empty FIFO is not the firmware's mistake";
}

TEST_F(SpiTest, ModeBitsReachTheDevice) {
  const std::uint32_t modes[] = {0, CPHA, CPOL, CPOL | CPHA, LSBFIRST};
  for (std::uint32_t m : modes) {
    // SPE goes off before the mode changes: reconfiguring while enabled can be reported, and the
    // test ends by expecting no warnings.
    w32(addr::SPI1_CR1, 0);
    master(m);
    w8(addr::SPI1_DR, 0x3C);
    run_until([&] { return r32(addr::SPI1_SR) & RXNE; });
    // Emptying the FIFO drops RXNE, so the next round waits for its own byte and the five answers
    // cannot overrun the four-byte FIFO.
    r8(addr::SPI1_DR);
    const auto& b = dev.seen.back();
    EXPECT_EQ(b.cpha, (m & CPHA) != 0);
    EXPECT_EQ(b.cpol, (m & CPOL) != 0);
    EXPECT_EQ(b.lsb_first, (m & LSBFIRST) != 0);
    EXPECT_EQ(b.mosi, 0x3C);
  }
  EXPECT_EQ(all_warnings(), 0u) << log();
}

TEST_F(SpiTest, FifoLevelsAndFlagsThroughATransfer) {
  dev.replies = {0x11, 0x22, 0x33, 0x44};
  w32(addr::SPI1_CR1, MSTR | SSM | SSI | (2u << 3));  // SPE = 0: bytes wait in the FIFO
  const std::pair<std::uint32_t, bool> after_write[] = {{1, true}, {2, true}, {3, false}, {3, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    w8(addr::SPI1_DR, 0xA0 + static_cast<std::uint32_t>(i));
    const std::uint32_t sr = r32(addr::SPI1_SR);
    EXPECT_EQ(ftlvl(sr), after_write[i].first) << i;
    EXPECT_EQ((sr & TXE) != 0, after_write[i].second) << "TXE while at most half full, write " << i;
    EXPECT_FALSE(sr & BSY);
  }
  w8(addr::SPI1_DR, 0xFF);  // a fifth byte does not fit
  EXPECT_TRUE(said("SPI1", sim::Category::GuestError)) << "TX FIFO full";
  run_for(10 * kPicosPerUs);
  EXPECT_TRUE(dev.seen.empty()) << "nothing moves while SPE = 0";

  set_bits(addr::SPI1_CR1, SPE);
  EXPECT_TRUE(r32(addr::SPI1_SR) & BSY);
  // One byte time at 10 MHz: the first byte is received, the second is in the shifter and two
  // still wait.
  run_for(800 * kPicosPerNs);
  std::uint32_t sr = r32(addr::SPI1_SR);
  EXPECT_EQ(frlvl(sr), 1u);
  EXPECT_TRUE(sr & RXNE) << "FRXTH = 1: one byte is enough";
  EXPECT_EQ(ftlvl(sr), 2u);  // one byte left the FIFO, one is shifting
  run_until([&] { return !(r32(addr::SPI1_SR) & BSY); });
  sr = r32(addr::SPI1_SR);
  EXPECT_EQ(frlvl(sr), 3u);
  EXPECT_EQ(ftlvl(sr), 0u);
  EXPECT_TRUE(sr & TXE);
  for (std::uint32_t want : {0x11u, 0x22u, 0x33u, 0x44u}) EXPECT_EQ(r8(addr::SPI1_DR), want);
  EXPECT_FALSE(r32(addr::SPI1_SR) & RXNE);
  EXPECT_EQ((std::vector<std::uint8_t>{dev.seen[0].mosi, dev.seen[1].mosi, dev.seen[2].mosi, dev.seen[3].mosi}),
            (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
}

TEST_F(SpiTest, HalfWordAccessPacksTwoFramesAndRxThresholdFollowsFrxth) {
  w32(addr::SPI1_CR2, 0x0700);  // FRXTH = 0: RXNE needs two bytes
  dev.replies = {0xBE, 0xEF};
  master();
  w16(addr::SPI1_DR, 0x2211);  // low byte first on the wire
  run_until([&] { return dev.seen.size() == 1; });
  run_for(1);
  EXPECT_FALSE(r32(addr::SPI1_SR) & RXNE) << "one byte is below the 16-bit threshold";
  run_until([&] { return r32(addr::SPI1_SR) & RXNE; });
  EXPECT_EQ(dev.seen[0].mosi, 0x11);
  EXPECT_EQ(dev.seen[1].mosi, 0x22);
  EXPECT_EQ(r16(addr::SPI1_DR), 0xEFBEu);
  EXPECT_EQ(frlvl(r32(addr::SPI1_SR)), 0u);
}

TEST_F(SpiTest, MisoIsTheAndOfSelectedDevicesOrTheIdleLevel) {
  FakeDevice second;
  second.now = dev.now;
  chip.spi1().attach(second);
  std::vector<sim::SpiByte> traced;
  chip.spi1().byte_shifted.connect_forever([&](const sim::SpiByte& b) { traced.push_back(b); });
  master();
  auto transfer = [&](std::uint8_t out) {
    w8(addr::SPI1_DR, out);
    run_until([&] { return r32(addr::SPI1_SR) & RXNE; });
    return r8(addr::SPI1_DR);
  };
  dev.replies = {0xF0};
  second.replies = {0x3C};
  // 0xF0 & 0x3C = 0x30: a 0 from either device pulls the bit low.
  EXPECT_EQ(transfer(1), 0x30u);  // both selected
  dev.select = second.select = false;
  EXPECT_EQ(transfer(2), 0xFFu) << "idle bus reads the default 0xFF";
  // FakeDevice also answers 0xFF once its script is used up, so this different idle level and the
  // count of seen bytes are what show that the devices were left out.
  chip.spi1().set_idle_miso(0x00);
  EXPECT_EQ(transfer(3), 0x00u);
  EXPECT_EQ(dev.seen.size(), 1u) << "deselected devices see nothing";
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_EQ(traced[0].miso, 0x30);
  EXPECT_EQ(traced[2].mosi, 3);
}

TEST_F(SpiTest, OverrunWhenRxFifoIsNotRead) {
  master();
  for (int i = 0; i < 4; ++i) w8(addr::SPI1_DR, i);
  // Waits on BSY, as RXNE stays set while the FIFO is unread. Four unread bytes just fit; the
  // fifth overruns.
  run_until([&] { return !(r32(addr::SPI1_SR) & BSY); });
  EXPECT_FALSE(r32(addr::SPI1_SR) & OVR);
  w8(addr::SPI1_DR, 4);
  run_until([&] { return !(r32(addr::SPI1_SR) & BSY); });
  EXPECT_TRUE(r32(addr::SPI1_SR) & OVR);
  // Cleared by a DR read followed by an SR read.
  r8(addr::SPI1_DR);
  // The order matters: the checks above had already read SR and left OVR set, as no DR read had
  // come before.
  r32(addr::SPI1_SR);
  EXPECT_FALSE(r32(addr::SPI1_SR) & OVR);
}

TEST_F(SpiTest, GuestErrorsOnConfiguration) {
  master();
  set_bits(addr::SPI1_CR1, 3u << 3);  // BR while enabled
  EXPECT_TRUE(said("SPI1", sim::Category::GuestError)) << "while SPE = 1";
  w32(addr::SPI1_CR1, 0);
  // Master with software NSS low: mode fault drops MSTR and SPE.
  w32(addr::SPI1_CR1, MSTR | SSM | SPE);
  EXPECT_TRUE(r32(addr::SPI1_SR) & MODF);
  EXPECT_EQ(r32(addr::SPI1_CR1) & (MSTR | SPE), 0u);
  // MODF clears by an SR read followed by a CR1 write, so these two lines keep their order.
  r32(addr::SPI1_SR);
  w32(addr::SPI1_CR1, 0);
  EXPECT_FALSE(r32(addr::SPI1_SR) & MODF);
  // Slave mode has no model.
  w32(addr::SPI1_CR1, SPE);
  EXPECT_TRUE(said("SPI1", sim::Category::GuestError)) << "slave mode";
}

TEST_F(SpiTest, IllegalFrameSizeFallsBackTo8BitsAndABlockResetRestoresTheRegisters) {
  w32(addr::SPI1_CR2, 0x0000);  // illegal DS: forced back to 8 bit
  EXPECT_EQ(r32(addr::SPI1_CR2) & 0x0F00, 0x0700u);
  w32(addr::SPI1_CR1, 0x0304);
  w32(addr::SPI1_CRCPR, 0x0021);
  // Resets this block alone: SPI1's clock enable in the RCC is untouched, so the registers can be
  // read straight away.
  chip.spi1().reset();
  for (std::uint32_t a : {addr::SPI1_CR1, addr::SPI1_CR2, addr::SPI1_SR, addr::SPI1_CRCPR})
    EXPECT_EQ(r32(a), sheet::reset_value(a)) << std::hex << a;
}

}  // namespace
}  // namespace mcu_test
