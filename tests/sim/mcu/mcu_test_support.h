// Fixtures for the peripheral-model tests: the whole part on a small bus that gates blocks the way
// the real bus does, an NVIC stand-in that records line levels; the addresses software uses come
// from the tests' register sheet (tests/sim/register_sheet.h).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/diagnostics.h"
#include "kernel/mmio.h"
#include "kernel/scheduler.h"
#include "mcu/stm32l432.h"
#include "register_sheet.h"

namespace mcu_test {

using sim::kPicosPerNs;
using sim::kPicosPerUs;
using sim::Picos;

// Addresses: the tests' one register sheet.
namespace addr = ::sheet;

// Bus clocks on for every block with an enable bit that the tests use (GPIOA, GPIOB, ADC;
// USART2, PWR, the RTC's interface, LPTIM1, TIM2, TIM6, TIM7; LPTIM2; SYSCFG, SPI1, TIM15, TIM16),
// through `w32(address, value)`.
template <class Write>
void enable_block_clocks(Write w32) {
  w32(addr::RCC_AHB2ENR, (1u << 0) | (1u << 1) | (1u << 13));
  w32(addr::RCC_APB1ENR1, (1u << 17) | (1u << 28) | (1u << 10) | (1u << 31) | (1u << 0) | (1u << 4) | (1u << 5));
  w32(addr::RCC_APB1ENR2, 1u << 5);
  w32(addr::RCC_APB2ENR, (1u << 0) | (1u << 12) | (1u << 16) | (1u << 17));
}

// Records every level change the models put on NVIC lines.
class FakeIrq final : public sim::IrqLines {
 public:
  void set_irq_level(unsigned irq, bool asserted) override {
    level[irq] = asserted;
    history.push_back({irq, asserted});
  }
  bool asserted(unsigned irq) const {
    auto it = level.find(irq);
    return it != level.end() && it->second;
  }
  std::map<unsigned, bool> level;
  std::vector<std::pair<unsigned, bool>> history;
};

// The bus as the chip has it: a gated block ignores writes and reads 0.
class FakeBus final : public sim::MmioBus {
 public:
  void map(std::uint32_t base, std::uint32_t size, sim::MmioDevice& dev, std::function<bool()> clock_on) override {
    for (const auto& m : maps_)
      if (base < m.base + m.size && m.base < base + size) ADD_FAILURE() << "overlapping maps at " << std::hex << base;
    maps_.push_back({base, size, &dev, std::move(clock_on)});
  }
  std::uint32_t read(std::uint32_t a, unsigned size) {
    const Map* m = find(a);
    if (!m) return 0;
    if (m->clock_on && !m->clock_on()) return 0;
    return m->dev->read(a - m->base, size);
  }
  void write(std::uint32_t a, std::uint32_t v, unsigned size) {
    const Map* m = find(a);
    if (!m) return;
    if (m->clock_on && !m->clock_on()) return;
    m->dev->write(a - m->base, v, size);
  }
  // As a debugger reads: the block's peek.
  std::optional<std::uint32_t> peek(std::uint32_t a, unsigned size) {
    const Map* m = find(a);
    return m ? m->dev->peek(a - m->base, size) : std::nullopt;
  }

 private:
  struct Map {
    std::uint32_t base, size;
    sim::MmioDevice* dev;
    std::function<bool()> clock_on;
  };
  const Map* find(std::uint32_t a) const {
    for (const auto& m : maps_)
      if (a >= m.base && a < m.base + m.size) return &m;
    ADD_FAILURE() << "access to unmapped address 0x" << std::hex << a;
    return nullptr;
  }
  std::vector<Map> maps_;
};

// The part on its bus, with helpers that read like firmware.
class Chip : public ::testing::Test {
 protected:
  Chip() : diag(sched), chip(sched, diag, irq) { chip.map(bus); }

  std::uint32_t r32(std::uint32_t a) { return bus.read(a, 4); }
  std::uint32_t r16(std::uint32_t a) { return bus.read(a, 2); }
  std::uint32_t r8(std::uint32_t a) { return bus.read(a, 1); }
  void w32(std::uint32_t a, std::uint32_t v) { bus.write(a, v, 4); }
  void w16(std::uint32_t a, std::uint32_t v) { bus.write(a, v, 2); }
  void w8(std::uint32_t a, std::uint32_t v) { bus.write(a, v, 1); }
  void set_bits(std::uint32_t a, std::uint32_t bits) { w32(a, r32(a) | bits); }
  void clear_bits(std::uint32_t a, std::uint32_t bits) { w32(a, r32(a) & ~bits); }

  // Runs every event up to now + d.
  void run_for(Picos d) {
    const Picos end = sched.now() + d;
    while (auto t = sched.next_time()) {
      if (*t > end) break;
      sched.run_next();
    }
    sched.advance_to(end);
    sched.run_due();
  }
  // Runs events until `done` holds; returns the time it took, or fails after `limit`.
  Picos run_until(const std::function<bool()>& done, Picos limit = 10'000 * kPicosPerUs) {
    const Picos start = sched.now();
    while (!done()) {
      auto t = sched.next_time();
      if (!t || *t > start + limit) {
        ADD_FAILURE() << "condition not reached";
        return 0;
      }
      sched.run_next();
    }
    return sched.now() - start;
  }

  // Guest errors from one block, and reports of every kind but info from all of them.
  std::size_t warnings(const char* source) const { return diag.count_from(source, sim::Category::GuestError); }
  std::size_t all_warnings() const {
    std::size_t n = 0;
    for (const auto& r : diag.reports()) n += r.category != sim::Category::Info;
    return n;
  }
  bool said(const char* source, sim::Category c) const { return diag.count_from(source, c) > 0; }
  std::string log() const {
    std::string s;
    for (const auto& r : diag.reports()) s += sim::Diagnostics::format(r) + "\n";
    return s;
  }

  // The firmware's clock tree: MSI 4 MHz -> PLL M=1 N=40 R=2 = 80 MHz system clock, 4 wait
  // states; PLLSAI1 N=16 R=2 = 32 MHz as the ADC clock.
  void clock_80mhz() {
    w32(addr::FLASH_ACR, (r32(addr::FLASH_ACR) & ~7u) | 4u);
    w32(addr::RCC_PLLCFGR, 0x0100'2801);
    set_bits(addr::RCC_CR, 1u << 24);
    run_until([&] { return r32(addr::RCC_CR) & (1u << 25); });
    w32(addr::RCC_CFGR, (r32(addr::RCC_CFGR) & ~3u) | 3u);
    run_until([&] { return ((r32(addr::RCC_CFGR) >> 2) & 3u) == 3u; });
    w32(addr::RCC_PLLSAI1CFGR, 0x0100'1000);
    set_bits(addr::RCC_CR, 1u << 26);
    run_until([&] { return r32(addr::RCC_CR) & (1u << 27); });
    w32(addr::RCC_CCIPR, (r32(addr::RCC_CCIPR) & ~(3u << 28)) | (1u << 28));
  }

  sim::Scheduler sched;
  sim::Diagnostics diag;
  FakeIrq irq;
  sim::Stm32l432 chip;
  FakeBus bus;
};

}  // namespace mcu_test
