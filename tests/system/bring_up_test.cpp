// The board after bring-up, read back from the simulated chip at the reference manual's
// addresses (written here on their own, so a wrong address in the firmware shows).
#include <unicorn/unicorn.h>

#include "node_fixture.h"

namespace systest {
namespace {

class BringUpTest : public NodeTest {
 protected:
  void SetUp() override {
    board_ = boot();
    ASSERT_TRUE(run_until_lines(*board_, 2, kPicosPerSecond));
    ASSERT_EQ(board_->console_lines()[1].text, kStarted);
  }
  std::uint32_t reg(std::uint32_t addr) { return board_->cpu().router().read(addr, 4); }

  std::unique_ptr<sim::Board> board_;
};

TEST_F(BringUpTest, ClocksPowerAndTick) {
  auto& rcc = board_->mcu().rcc();
  EXPECT_EQ(board_->read_symbol_u32("SystemCoreClock"), 80'000'000u);
  EXPECT_EQ(rcc.hclk_hz(), 80'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 80'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 80'000'000u);
  EXPECT_EQ(rcc.adc_kernel_hz(), 32'000'000u);
  EXPECT_EQ(reg(0xE000E014) & 0xFFFFFF, 79'999u) << "SysTick LOAD: 80000 counts a tick";
  EXPECT_EQ(reg(0xE000E010) & 0x7, 0x7u) << "SysTick CTRL: enabled, interrupt, core clock";
  EXPECT_EQ(reg(0x40022000) & 0xF, 4u) << "FLASH ACR LATENCY";
  EXPECT_EQ((reg(0x40007000) >> 9) & 0x3, 1u) << "PWR CR1 VOS: range 1";
  EXPECT_EQ((reg(0xE000ED0C) >> 8) & 0x7, 5u) << "AIRCR PRIGROUP";
  EXPECT_EQ(reg(0xE000ED20) >> 24, 0u) << "SHPR3: SysTick priority 0/0";
  EXPECT_EQ(reg(0xE000E400 + 20) >> 24, 0u) << "NVIC IPR: EXTI9_5 (IRQ 23) priority 0/0";
  EXPECT_NE(reg(0xE000E100) & (1u << 23), 0u) << "NVIC ISER0: EXTI9_5 enabled";
  EXPECT_EQ(reg(0x4000440C), 694u) << "USART2 BRR";
  EXPECT_EQ(reg(0x40004400) & 0xD, 0xDu) << "USART2 CR1: UE, RE, TE";
}

TEST_F(BringUpTest, PinTable) {
  enum Mode { In = 0, Out = 1, Af = 2, Analog = 3 };
  enum Speed { Low = 0, Medium = 1, High = 2, VeryHigh = 3, AnySpeed = -1 };
  enum Pull { None = 0, Up = 1, Down = 2 };
  struct Pin {
    char port;
    int pin;
    int mode;
    int pull;
    int speed;
    int af;     // -1: not an alternate function pin
    int level;  // -1: not checked
    bool open_drain;
  };
  const Pin table[] = {
      {'A', 0, Analog, None, AnySpeed, -1, -1, false},  // sensor, ADC1_IN5
      {'A', 2, Af, None, VeryHigh, 7, -1, false},       // USART2 TX
      {'A', 5, Af, None, VeryHigh, 5, -1, false},       // SPI1 SCK
      {'A', 6, Af, None, VeryHigh, 5, -1, false},       // SPI1 MISO
      {'A', 7, Af, None, VeryHigh, 5, -1, false},       // SPI1 MOSI
      {'A', 8, Out, None, Low, -1, 1, false},           // radio CSN, deselected
      {'A', 9, In, None, AnySpeed, -1, 1, false},       // radio IRQ, released
      {'A', 15, Af, None, VeryHigh, 3, -1, false},      // USART2 RX
      {'B', 1, Out, Up, Medium, -1, 1, true},           // open drain, released
      {'B', 6, Out, None, VeryHigh, -1, 1, false},      // radio CE
  };
  for (const auto& p : table) {
    SCOPED_TRACE(std::string("P") + p.port + std::to_string(p.pin));
    const std::uint32_t base = p.port == 'A' ? 0x48000000 : 0x48000400;
    EXPECT_EQ((reg(base + 0x00) >> (2 * p.pin)) & 3, std::uint32_t(p.mode)) << "MODER";
    EXPECT_EQ((reg(base + 0x04) >> p.pin) & 1, p.open_drain ? 1u : 0u) << "OTYPER";
    if (p.speed != AnySpeed) {
      EXPECT_EQ((reg(base + 0x08) >> (2 * p.pin)) & 3, std::uint32_t(p.speed)) << "OSPEEDR";
    }
    EXPECT_EQ((reg(base + 0x0C) >> (2 * p.pin)) & 3, std::uint32_t(p.pull)) << "PUPDR";
    if (p.af >= 0) {
      const std::uint32_t afr = reg(base + (p.pin < 8 ? 0x20 : 0x24));
      EXPECT_EQ((afr >> (4 * (p.pin % 8))) & 0xF, std::uint32_t(p.af)) << "AFR";
    }
    if (p.level >= 0) {
      EXPECT_EQ(board_->mcu().gpio(p.port).pin_level(p.pin), p.level == 1) << "level";
    }
  }
}

TEST_F(BringUpTest, RadioBusAndIrqLine) {
  const std::uint32_t cr1 = reg(0x40013000);
  EXPECT_EQ(cr1 & 0x3, 0u) << "SPI1 mode 0 (CPOL 0, CPHA 0)";
  EXPECT_NE(cr1 & (1u << 2), 0u) << "SPI1 master";
  EXPECT_EQ((cr1 >> 3) & 0x7, 2u) << "SPI1 BR: PCLK2 / 8";
  EXPECT_EQ(cr1 & (1u << 7), 0u) << "SPI1 MSB first";
  EXPECT_EQ((reg(0x40013004) >> 8) & 0xF, 7u) << "SPI1 CR2 DS: 8-bit frames";

  // Every byte on the radio bus so far went at 10 MHz in mode 0.
  std::vector<sim::SpiByte> bytes;
  board_->mcu().spi1().byte_shifted.connect_forever([&](const sim::SpiByte& b) { bytes.push_back(b); });
  board_->run_for(1100 * kPicosPerMs);  // one pass, with its send
  ASSERT_FALSE(bytes.empty());
  for (const auto& b : bytes) {
    EXPECT_EQ(b.sck_hz, 10'000'000u);
    EXPECT_FALSE(b.cpol);
    EXPECT_FALSE(b.cpha);
  }

  EXPECT_NE(reg(0x40010400) & (1u << 9), 0u) << "EXTI IMR1: line 9 unmasked";
  EXPECT_EQ(reg(0x40010408) & (1u << 9), 0u) << "EXTI RTSR1: no rising edge on line 9";
  EXPECT_NE(reg(0x4001040C) & (1u << 9), 0u) << "EXTI FTSR1: falling edge on line 9";
  EXPECT_EQ((reg(0x40010010) >> 4) & 0xF, 0u) << "SYSCFG EXTICR3: line 9 from port A";
}

// An interrupt enabled without a handler of its own ends in the shared Default_Handler loop,
// and the simulator says so.
TEST_F(BringUpTest, InterruptWithoutHandlerEndsInDefaultHandler) {
  constexpr unsigned kUsart2Irq = 38;
  board_->cpu().router().write(0xE000E100 + 4 * (kUsart2Irq / 32), 1u << (kUsart2Irq % 32), 4);  // ISER
  board_->cpu().router().write(0xE000E200 + 4 * (kUsart2Irq / 32), 1u << (kUsart2Irq % 32), 4);  // ISPR
  const auto lines = board_->console_lines().size();
  board_->run_for(1500 * kPicosPerMs);
  EXPECT_EQ(board_->cpu().pc() & ~1u, *board_->symbol("Default_Handler") & ~1u);
  EXPECT_EQ(board_->cpu().ipsr(), 16 + kUsart2Irq);
  EXPECT_EQ(board_->console_lines().size(), lines) << "the loop has stopped";
  EXPECT_EQ(board_->diagnostics().count_from("board", sim::Category::Fault), 1u)
      << "an interrupt without a handler of its own is reported as a fault";
}

// A fault ends in HardFault_Handler's own loop, reported with its address.
TEST_F(BringUpTest, FaultEndsInHardFaultHandler) {
  constexpr std::uint32_t kNowhere = 0x60000000;  // no memory there on this chip
  board_->cpu().set_reg(UC_ARM_REG_PC, kNowhere | 1);
  board_->run_for(10 * kPicosPerMs);
  ASSERT_FALSE(board_->cpu().faults().empty());
  EXPECT_EQ(board_->cpu().faults().front().address, kNowhere);
  EXPECT_EQ(board_->cpu().pc() & ~1u, *board_->symbol("HardFault_Handler") & ~1u);
  EXPECT_EQ(board_->cpu().ipsr(), 3u);
  EXPECT_NE(*board_->symbol("HardFault_Handler"), *board_->symbol("BusFault_Handler"));
  EXPECT_NE(*board_->symbol("HardFault_Handler"), *board_->symbol("Default_Handler"));
}

}  // namespace
}  // namespace systest
