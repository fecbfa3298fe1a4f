// The values after reset of the tests' register sheet, read the way software reads them: through
// the CPU's bus, with the core's system control space and the part's peripherals mapped on it.
#include <gtest/gtest.h>

#include "cortexm/cpu.h"
#include "cortexm/fpu_control.h"
#include "cortexm/nvic.h"
#include "cortexm/scb.h"
#include "cortexm/systick.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

class ResetValues : public ::testing::Test {
 protected:
  ResetValues() { chip.map(cpu.router()); }
  std::uint32_t r32(std::uint32_t a) { return cpu.router().read(a, 4); }
  void w32(std::uint32_t a, std::uint32_t v) { cpu.router().write(a, v, 4); }
  void check_every_row(const char* when) {
    for (const auto& c : sheet::kResetValues)
      EXPECT_EQ(r32(c.address), c.value) << c.block << "_" << c.reg << " " << when;
  }
  std::string log() const {
    std::string s;
    for (const auto& r : diag.reports()) s += sim::Diagnostics::format(r) + "\n";
    return s;
  }

  sim::Scheduler sched;
  sim::Diagnostics diag{sched};
  sim::Cpu cpu{sched, diag};
  sim::Stm32l432 chip{sched, diag, cpu.irqs()};
};

TEST_F(ResetValues, EveryRegisterOfTheSheetAfterPowerOnAndAgainAfterAReset) {
  auto write = [this](std::uint32_t a, std::uint32_t v) { w32(a, v); };
  enable_block_clocks(write);
  check_every_row("after power-on");
  // Changes in the core's blocks and in the part, then a reset of both.
  w32(addr::SCB_VTOR, 0x0800'0000);
  w32(addr::SCB_CCR, 0);
  w32(addr::SCB_AIRCR, 0x05FA'0300);
  w32(addr::SCB_SHPR3, 0xF0F0'0000);
  w32(addr::NVIC_ISER0, 1);
  w32(addr::FPU_FPCCR, 0);
  w32(addr::GPIOA + addr::MODER, 0);
  w32(addr::SPI1_CR2, 0x1700);
  w32(addr::RCC_CIER, 1);
  w32(addr::USART2_BRR, 694);
  cpu.nvic().reset();
  cpu.scb().reset();
  cpu.systick().reset();
  cpu.fpu().reset();
  chip.reset();
  enable_block_clocks(write);
  check_every_row("after reset");
  for (const auto& r : diag.reports())  // the reset's own changes may be said as info
    EXPECT_EQ(r.category, sim::Category::Info) << log();
}

}  // namespace
}  // namespace mcu_test
