/*
 * Boots boards from the firmware image and reads their console back as timed lines. The period
 * check builds on the line-time lookup, and the interrupt probe boots and runs a private board of
 * its own.
 */
#include "node_fixture.h"

#include <cstdio>

namespace systest {

std::string temperature_line(const std::string& payload) { return "Temperature:  *" + payload + "* degres\r\n"; }

std::unique_ptr<sim::Board> NodeTest::boot(sim::BoardConfig config) {
  auto board = std::make_unique<sim::Board>(std::move(config));
  std::string error;
  // A failed load is recorded but the board is still returned, since gtest's ASSERT macros need a
  // void function.
  EXPECT_TRUE(board->load(FIRMWARE_ELF, &error)) << error;
  return board;
}

bool NodeTest::run_until_lines(sim::Board& b, std::size_t n, Picos limit) {
  while (b.console_lines().size() < n && b.clock().now() < limit) {
    // Steps of 1 ms mean the clock may end up to a step past the line or the limit.
    if (b.run_for(kPicosPerMs) == sim::Cpu::StopReason::Halted) return false;
  }
  return b.console_lines().size() >= n;
}

std::vector<Picos> NodeTest::times_of(const sim::Board& b, const std::string& prefix) {
  std::vector<Picos> out;
  for (const auto& line : b.console_lines())
    if (line.text.rfind(prefix, 0) == 0) out.push_back(line.time);
  return out;
}

std::vector<std::string> NodeTest::texts(const sim::Board& b) {
  std::vector<std::string> out;
  for (const auto& line : b.console_lines()) out.push_back(line.text);
  return out;
}

void NodeTest::expect_no_fault(sim::Board& b) {
  EXPECT_TRUE(b.cpu().faults().empty()) << "the core faulted";
  for (const char* handler : {"HardFault_Handler", "Default_Handler", "NMI_Handler"}) {
    auto addr = b.symbol(handler);
    ASSERT_TRUE(addr) << handler;
    // Bit 0 of a Thumb function's address marks the instruction set, so both sides drop it; only a
    // core at the handler's first instruction matches.
    EXPECT_NE(b.cpu().pc() & ~1u, *addr & ~1u) << "the core sits in " << handler;
  }
}

void NodeTest::expect_period(const sim::Board& b, double max_ms) {
  const auto times = times_of(b, "Temperature:");
  // With fewer than two lines nothing is compared, so callers must check the count themselves.
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double ms = sim::to_ms(times[i] - times[i - 1]);
    EXPECT_GE(ms, 1000.0) << "pass " << i;
    EXPECT_LE(ms, max_ms) << "pass " << i;
  }
}

Picos NodeTest::base_send_to_node_interrupt() {
  constexpr unsigned kExti9_5 = 16 + 23;
  const Picos send_at = 1500 * kPicosPerMs;  // the node is waiting in its delay, listening
  sim::BoardConfig config;
  config.base.sends.push_back({send_at, {'p', 'r', 'o', 'b', 'e', '.', '.', '.'}});
  auto probe = boot(config);
  Picos delay = 0;
  probe->exception_entered.connect_forever([&](unsigned exc) {
    // Exceptions number interrupts from 16, so this is 39. Earlier interrupts are skipped by time,
    // later ones because delay is already set.
    if (exc == kExti9_5 && !delay && probe->clock().now() > send_at) delay = probe->clock().now() - send_at;
  });
  probe->run_until(1600 * kPicosPerMs);
  return delay;
}

}  // namespace systest
