// Boots the firmware image on a simulated board and reads what a user would see.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "firmware_layout.h"

namespace sim {
// A case's name: "cycles" or "instructions".
inline void PrintTo(Cpu::Timing t, std::ostream* os) { *os << (t == Cpu::Timing::Cycles ? "cycles" : "instructions"); }
}  // namespace sim

namespace systest {

// Both timings of the core, for a table that must hold under each.
inline constexpr sim::Cpu::Timing kTimings[] = {sim::Cpu::Timing::Cycles, sim::Cpu::Timing::Instructions};

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::Picos;

// The firmware's console texts, byte for byte.
inline const std::string kInitOk = "nRF24 Init is OK!\r\n";
inline const std::string kInitFailed = "nRF24 Init fucked UP!\r\n";
inline const std::string kStarted = "Application has started!\r\n";
inline const std::string kSendFailed = "There was something wrong!\n\r";
inline const std::string kDataSent = "Data sent!\r\n";

std::string temperature_line(const std::string& payload);

using firmware_layout::kBusyOffset;

class NodeTest : public ::testing::Test {
 protected:
  std::unique_ptr<sim::Board> boot(sim::BoardConfig config = {});
  // Runs until `n` console lines exist (or `limit` of simulated time passes).
  static bool run_until_lines(sim::Board& b, std::size_t n, Picos limit);
  // Times of the console lines that start with `prefix`.
  static std::vector<Picos> times_of(const sim::Board& b, const std::string& prefix);
  static std::vector<std::string> texts(const sim::Board& b);
  static void expect_no_fault(sim::Board& b);
  // Every pass (from one temperature line to the next) lasts 1000 ms to `max_ms`.
  static void expect_period(const sim::Board& b, double max_ms = 1010.0);
  // How long after the base station is told to send the node's radio interrupt is taken
  // (runs are deterministic, so a probe run measures it once); 0 if it never came.
  Picos base_send_to_node_interrupt();
};

}  // namespace systest
