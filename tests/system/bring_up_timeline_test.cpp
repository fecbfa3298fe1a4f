// The bring-up as a timeline: which register the firmware writes when, with the clocks of that
// moment, from reset to the first passes of the loop. Addresses are the reference manual's,
// written here on their own.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>

#include "cortexm/elf_image.h"
#include "cortexm/systick.h"
#include "node_fixture.h"

namespace systest {
namespace {

constexpr std::uint32_t kSysTickCtrl = 0xE000E010;
constexpr std::uint32_t kSysTickLoad = 0xE000E014;
constexpr std::uint32_t kSysTickPrioByte = 0xE000ED23;  // SHPR3 bits 31:24
constexpr std::uint32_t kShpr3 = 0xE000ED20;
constexpr std::uint32_t kVtor = 0xE000ED08;
constexpr std::uint32_t kCpacr = 0xE000ED88;
constexpr std::uint32_t kFlashAcr = 0x40022000;
constexpr std::uint32_t kRccCr = 0x40021000;
constexpr std::uint32_t kRccCfgr = 0x40021008;
constexpr std::uint32_t kAdcCr = 0x50040008;
constexpr std::uint32_t kExtiPr1 = 0x40010414;

constexpr unsigned kSysTickException = 15;
constexpr unsigned kExti9_5Exception = 16 + 23;

// One register access as the bus saw it, with the clocks of that moment.
struct Access {
  Picos time = 0;
  std::uint32_t addr = 0;
  char rw = 0;
  unsigned size = 0;
  std::uint32_t value = 0;
  std::uint64_t hclk = 0;
  unsigned flash_latency = 0;
  std::uint32_t tick = 0;  // uwTick
};

// Every register access of the chip while it records.
class AccessLog {
 public:
  explicit AccessLog(sim::Board& board) : board_(board), tick_addr_(board.symbol("uwTick").value_or(0)) {
    board_.cpu().trace_mmio("all", [this](const std::string& line) { add(line); });
  }
  ~AccessLog() { stop(); }
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void stop() { board_.cpu().trace_mmio("all", {}); }
  const std::vector<Access>& all() const { return accesses_; }
  std::vector<Access> writes_to(std::uint32_t addr) const {
    std::vector<Access> out;
    for (const auto& a : accesses_)
      if (a.rw == 'W' && a.addr == addr) out.push_back(a);
    return out;
  }

 private:
  void add(const std::string& line) {
    Access a;
    char device[32];
    double seconds = 0;
    std::uint32_t pc = 0, offset = 0;
    if (std::sscanf(line.c_str(), "[%lf s] pc %x %31s +%x (%x) %c%u %x", &seconds, &pc, device, &offset, &a.addr, &a.rw,
                    &a.size, &a.value) != 8) {
      ADD_FAILURE() << "unreadable trace line: " << line;
      return;
    }
    a.time = board_.clock().now();
    a.hclk = board_.mcu().rcc().hclk_hz();
    a.flash_latency = board_.mcu().flash().latency();
    a.tick = board_.cpu().read_u32(tick_addr_);
    accesses_.push_back(a);
  }

  sim::Board& board_;
  std::uint32_t tick_addr_;
  std::vector<Access> accesses_;
};

// The SysTick priority byte a write leaves, if the write touches it.
std::optional<std::uint32_t> systick_priority_written(const Access& a) {
  if (a.rw != 'W') return std::nullopt;
  if (a.addr == kSysTickPrioByte && a.size == 1) return a.value & 0xFF;
  if (a.addr == kShpr3 && a.size == 4) return a.value >> 24;
  return std::nullopt;
}

class BringUpTimelineTest : public NodeTest {
 protected:
  static std::uint32_t reg(sim::Board& b, std::uint32_t addr) { return b.cpu().router().read(addr, 4); }

  // Runs one translated block at a time until the core is about to execute `name`'s first instruction.
  static bool run_to(sim::Board& b, const std::string& name) {
    const auto target = b.symbol(name);
    if (!target) return false;
    const std::uint32_t at = *target & ~1u;
    for (int i = 0; i < 1'000'000 && (b.cpu().pc() & ~1u) != at && b.clock().now() < kPicosPerSecond; ++i) b.run_for(1);
    return (b.cpu().pc() & ~1u) == at;
  }

  // Runs until the console has shown "Application has started!".
  static bool run_through_bring_up(sim::Board& b) {
    while (b.clock().now() < kPicosPerSecond) {
      for (const auto& line : b.console_lines())
        if (line.text == kStarted) return true;
      if (b.run_for(sim::kPicosPerUs * 100) == sim::Cpu::StopReason::Halted) return false;
    }
    return false;
  }
};

// Each tick set-up writes a period of one millisecond of the HCLK of that moment, from HCLK, with
// the tick priority stored by HAL_Init (0): at HAL_Init, when the MSI range is applied again, and
// after the switch to the PLL.
TEST_F(BringUpTimelineTest, TickIsRetimedToOneMillisecondAtEveryClockChange) {
  auto board = boot();
  AccessLog log(*board);
  ASSERT_TRUE(run_through_bring_up(*board));
  log.stop();

  struct Step {
    std::uint32_t load;
    std::uint64_t hclk;
  };
  const Step expected[] = {{3999, 4'000'000}, {3999, 4'000'000}, {79'999, 80'000'000}};
  const auto loads = log.writes_to(kSysTickLoad);
  ASSERT_EQ(loads.size(), std::size(expected)) << "SysTick LOAD writes";
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE("LOAD write " + std::to_string(i) + " at " + std::to_string(sim::to_ms(loads[i].time)) + " ms");
    EXPECT_EQ(loads[i].value, expected[i].load);
    EXPECT_EQ(loads[i].hclk, expected[i].hclk) << "HCLK when the period was written";
    EXPECT_EQ((std::uint64_t{loads[i].value} + 1) * 1000, loads[i].hclk) << "one tick is 1 ms";
    if (i > 0) {
      EXPECT_GT(loads[i].time, loads[i - 1].time);
    }

    // What this set-up leaves until the next one: counter on from HCLK with its interrupt, priority 0.
    const Picos until = i + 1 < loads.size() ? loads[i + 1].time : board->clock().now();
    std::optional<std::uint32_t> ctrl, priority;
    for (const auto& a : log.all()) {
      if (a.time < loads[i].time || a.time >= until) continue;
      if (a.rw == 'W' && a.addr == kSysTickCtrl) ctrl = a.value;
      if (auto p = systick_priority_written(a)) priority = *p;
    }
    ASSERT_TRUE(ctrl) << "CTRL written after LOAD";
    EXPECT_EQ(*ctrl & 0x7, 0x7u) << "ENABLE, TICKINT, CLKSOURCE = HCLK";
    ASSERT_TRUE(priority) << "SysTick priority written";
    EXPECT_EQ(*priority, 0u) << "SysTick priority byte";
  }

  EXPECT_EQ(board->read_symbol_u32("uwTickPrio"), 0u);
  EXPECT_EQ(board->cpu().systick().reload(), 79'999u);
}

// After bring-up the tick interrupt comes once a millisecond and advances uwTick by one each time.
TEST_F(BringUpTimelineTest, TickRunsAtOneKilohertzAfterBringUp) {
  auto board = boot();
  unsigned ticks = 0;
  board->exception_entered.connect_forever([&](unsigned exc) { ticks += exc == kSysTickException; });
  ASSERT_TRUE(run_through_bring_up(*board));
  const auto start_tick = *board->read_symbol_u32("uwTick");
  ticks = 0;
  board->run_for(250 * kPicosPerMs);
  const auto ticks_counted = *board->read_symbol_u32("uwTick") - start_tick;
  EXPECT_NEAR(ticks, 250u, 1u) << "SysTick interrupts in 250 ms";
  EXPECT_EQ(ticks_counted, ticks) << "uwTick advances once per interrupt";
  expect_no_fault(*board);
}

// HAL_RCC_ClockConfig raises the flash wait states to 4 before SYSCLK moves to the PLL, and only
// the latency field of ACR changes.
TEST_F(BringUpTimelineTest, FlashLatencyReachesFourBeforeTheSwitchToThePll) {
  auto board = boot();
  const std::uint32_t acr_at_reset = reg(*board, kFlashAcr);
  AccessLog log(*board);
  ASSERT_TRUE(run_through_bring_up(*board));
  log.stop();

  // Each access is logged once it has taken effect: the clocks shown are those it left.
  std::optional<Access> switch_write, acr_before;
  std::uint64_t hclk_before_switch = 0;
  for (const auto& a : log.all()) {
    if (a.rw == 'W' && a.addr == kRccCfgr && (a.value & 0x3) == 0x3) {
      switch_write = a;
      break;
    }
    if (a.rw == 'W' && a.addr == kFlashAcr) acr_before = a;
    hclk_before_switch = a.hclk;
  }
  ASSERT_TRUE(switch_write) << "no CFGR write selects the PLL";
  ASSERT_TRUE(acr_before) << "no ACR write before the switch";
  EXPECT_EQ(acr_before->value & 0x7, 4u) << "last ACR write before the switch";
  EXPECT_EQ(hclk_before_switch, 4'000'000u) << "the switch starts from MSI 4 MHz";
  EXPECT_EQ(switch_write->hclk, 80'000'000u) << "the write moves the core to the PLL";
  EXPECT_EQ(switch_write->flash_latency, 4u) << "wait states in force when the core reaches 80 MHz";

  for (const auto& a : log.writes_to(kFlashAcr)) {
    EXPECT_EQ(a.value & ~0x7u, acr_at_reset & ~0x7u) << "ACR bits besides LATENCY at " << sim::to_ms(a.time) << " ms";
    if (a.time > switch_write->time) {
      EXPECT_EQ(a.value & 0x7, 4u) << "latency lowered after the switch";
    }
  }
  EXPECT_EQ(reg(*board, kFlashAcr) & 0x7, 4u);
  EXPECT_EQ(board->mcu().rcc().hclk_hz(), 80'000'000u);
  EXPECT_EQ(board->diagnostics().count_from("FLASH", sim::Category::GuestError), 0u)
      << "the flash model saw the core run too fast for its wait states";
}

// What start-up leaves for main: RAM holding a pattern at power-on shows which objects start-up
// really initialised.
TEST_F(BringUpTimelineTest, StateAtTheFirstInstructionOfMain) {
  auto board = boot();
  std::vector<std::uint8_t> pattern(sim::Cpu::kSram1Size, 0xA5);
  ASSERT_TRUE(board->cpu().write_mem(sim::Cpu::kSram1Base, pattern.data(), pattern.size()));
  ASSERT_TRUE(run_to(*board, "main"));

  EXPECT_EQ(board->cpu().reg(UC_ARM_REG_SP), board->symbol("__initial_sp").value_or(0)) << "stack pointer";
  EXPECT_EQ(reg(*board, kVtor), 0x08000000u) << "VTOR";
  EXPECT_EQ((reg(*board, kCpacr) >> 20) & 0xF, 0xFu) << "CPACR: CP10 and CP11 full access";

  struct Word {
    const char* name;
    std::uint32_t value;
  };
  // (uwTickFreq is never written, so the whole-image optimisation folds it into a constant.)
  const Word words[] = {{"SystemCoreClock", 4'000'000}, {"uwTickPrio", 16}, {"uwTick", 0}};
  for (const auto& w : words) EXPECT_EQ(board->read_symbol_u32(w.name), w.value) << w.name;

  const sim::ElfImage image(FIRMWARE_ELF);
  for (const char* name : {"TXData", "myNRF", "RXBuffer", "TXBuffer", "hadc1", "hspi1", "huart2"}) {
    SCOPED_TRACE(name);
    const auto addr = image.symbol(name);
    const auto size = image.symbol_size(name);
    ASSERT_TRUE(addr && size && *size > 0);
    std::vector<std::uint8_t> bytes(*size, 0xEE);
    ASSERT_TRUE(board->cpu().read_mem(*addr, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(*size, 0)) << "not all zero";
  }
  EXPECT_EQ(image.symbol_size("TXData"), 9u) << "8 payload bytes and the terminator";

  // Clocks as after reset: MSI 4 MHz drives the core, both PLLs off, no wait states, no tick yet.
  auto& rcc = board->mcu().rcc();
  EXPECT_EQ(rcc.hclk_hz(), 4'000'000u);
  EXPECT_EQ((reg(*board, kRccCfgr) >> 2) & 0x3, 0u) << "SWS: MSI";
  EXPECT_EQ(reg(*board, kRccCr) & ((1u << 24) | (1u << 26)), 0u) << "PLLON, PLLSAI1ON";
  EXPECT_EQ(reg(*board, kFlashAcr) & 0x7, 0u) << "flash latency";
  EXPECT_EQ(reg(*board, kSysTickCtrl) & 0x1, 0u) << "SysTick not yet started";

  // ... and bring-up takes the tick priority from 16 (not set) to 0.
  ASSERT_TRUE(run_through_bring_up(*board));
  EXPECT_EQ(board->read_symbol_u32("uwTickPrio"), 0u);
  expect_no_fault(*board);
}

// A failed oscillator step leaves the main PLL without a source. PLLSAI1 must then be refused and
// stay off rather than define the shared input itself; bring-up carries on from MSI.
// The failure is injected by marking the tick priority "not set" (16) right after HAL_MspInit, so
// the tick re-time inside HAL_RCC_OscConfig fails before the main PLL is programmed.
TEST_F(BringUpTimelineTest, PllSai1IsRefusedWhileTheMainPllHasNoSource) {
  auto board = boot();
  const auto prio = board->symbol("uwTickPrio");
  ASSERT_TRUE(prio);
  bool injected = false;
  board->cpu().trace_mmio("SCB", [&](const std::string& line) {
    std::uint32_t addr = 0, value = 0;
    char rw = 0;
    if (!injected && std::sscanf(line.c_str(), "[%*f s] pc %*x %*s +%*x (%x) %c%*u %x", &addr, &rw, &value) == 3 &&
        addr == 0xE000ED0C && rw == 'W' && ((value >> 8) & 0x7) == 5) {
      board->cpu().write_u32(*prio, 16);  // HAL_MspInit has just set grouping 5
      injected = true;
    }
  });
  ASSERT_TRUE(run_through_bring_up(*board));
  board->cpu().trace_mmio("all", {});
  ASSERT_TRUE(injected);

  EXPECT_EQ(reg(*board, 0x4002100C) & 0x3, 0u) << "PLLCFGR PLLSRC: the main PLL was never programmed";
  EXPECT_EQ(reg(*board, kRccCr) & ((1u << 24) | (1u << 26)), 0u) << "PLLON, PLLSAI1ON";
  EXPECT_EQ(reg(*board, 0x40021010) & (1u << 24), 0u) << "PLLSAI1CFGR: ADC clock output";
  EXPECT_EQ(board->mcu().rcc().pllsai1_r_hz(), 0u);
  EXPECT_EQ(board->mcu().rcc().hclk_hz(), 4'000'000u) << "the core stays on MSI";
  expect_no_fault(*board);
}

// HAL_Delay(1000) between two passes waits for 1001 tick increments: from the end of "Data sent!"
// to the next conversion start the count grows by 1001, in 1000 to 1001 ms.
TEST_F(BringUpTimelineTest, DelayOfOneSecondLastsOneThousandAndOneTicks) {
  auto board = boot();
  std::vector<std::pair<Picos, std::uint32_t>> sent;  // end of each "Data sent!", uwTick then
  std::vector<Picos> tick_entries;
  board->exception_entered.connect_forever([&](unsigned exc) {
    if (exc == kSysTickException) tick_entries.push_back(board->clock().now());
  });
  board->console_written.connect_forever([&](Picos t, char c) {
    if (c == '\n' && board->console().ends_with(kDataSent)) sent.push_back({t, *board->read_symbol_u32("uwTick")});
  });
  ASSERT_TRUE(run_through_bring_up(*board));
  AccessLog log(*board);
  constexpr int kPasses = 3;
  board->run_for((kPasses * 1010 + 20) * kPicosPerMs);
  log.stop();
  ASSERT_GE(sent.size(), std::size_t{kPasses});

  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    SCOPED_TRACE("delay after pass " + std::to_string(i));
    // The first access of the next pass: HAL_ADC_Start reading ADC CR.
    std::optional<Access> next;
    for (const auto& a : log.all())
      if (a.addr == kAdcCr && a.time > sent[i].first) {
        next = a;
        break;
      }
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tick - sent[i].second, 1001u) << "uwTick across the delay";
    const double ms = sim::to_ms(next->time - sent[i].first);
    EXPECT_GE(ms, 1000.0);
    EXPECT_LE(ms, 1001.05);
    const auto interrupts = std::count_if(tick_entries.begin(), tick_entries.end(),
                                          [&](Picos t) { return t > sent[i].first && t <= next->time; });
    EXPECT_EQ(interrupts, 1001) << "SysTick interrupts during the delay";
  }
  expect_no_fault(*board);
}

// PA9 is armed for falling edges only: with no radio on the line, a rising edge driven on the pin
// raises nothing, a falling edge raises EXTI9_5 once and leaves no pending flag behind.
TEST_F(BringUpTimelineTest, OnlyAFallingEdgeOnPa9RaisesTheRadioInterrupt) {
  sim::BoardConfig config;
  config.radio_present = false;
  config.base_station = false;
  auto board = boot(config);
  unsigned entries = 0;
  board->exception_entered.connect_forever([&](unsigned exc) { entries += exc == kExti9_5Exception; });
  ASSERT_TRUE(run_through_bring_up(*board));
  ASSERT_EQ(entries, 0u) << "no edge yet";

  struct Edge {
    sim::PinDrive drive;
    unsigned interrupts;
  };
  const Edge edges[] = {{sim::PinDrive::High, 0},
                        {sim::PinDrive::Low, 1},
                        {sim::PinDrive::High, 0},
                        {sim::PinDrive::Low, 1},
                        {sim::PinDrive::High, 0}};
  auto& gpioa = board->mcu().gpio('A');
  for (std::size_t i = 0; i < std::size(edges); ++i) {
    SCOPED_TRACE("edge " + std::to_string(i) + (edges[i].drive == sim::PinDrive::Low ? " (falling)" : " (rising)"));
    entries = 0;
    gpioa.drive_pin(9, edges[i].drive);
    board->run_for(5 * kPicosPerMs);
    EXPECT_EQ(entries, edges[i].interrupts) << "EXTI9_5 entries";
    EXPECT_EQ(reg(*board, kExtiPr1) & (1u << 9), 0u) << "EXTI PR1 line 9 left pending";
  }
  expect_no_fault(*board);
}

}  // namespace
}  // namespace systest
