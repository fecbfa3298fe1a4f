// Soak: the real image on the board for a long simulated run with a lossy, noisy air, the base
// station talking to the node, and faults at random times (lost IRQ edges, radio resets). Every
// pass must print its temperature line and end with "Data sent!", the core must never fault, and
// the host's memory must stay flat once the bounded records are full.
//
// SOAK_SECONDS (default 150) and SOAK_SEED (default 1) choose the run; ctest runs 1 h in the
// normal suite and 24 h under the label "soak".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "board/board.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::Picos;

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return (end != v && *end == '\0' && d > 0) ? d : fallback;
}

// Resident set of this process, kB.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Checks the console line by line as it comes: a pass is its temperature line, at most one
// failure line, then "Data sent!".
class PassChecker {
 public:
  void line(Picos t, const std::string& text) {
    if (text.rfind("Temperature:  *", 0) == 0) {
      if (in_pass_) bad("a temperature line before the last pass ended", t, text);
      if (passes_ > 0 && t - last_start_ > kMaxPass) bad("a pass longer than 1.1 s", t, text);
      in_pass_ = true;
      failures_in_pass_ = 0;
      last_start_ = t;
      ++passes_;
    } else if (text == "There was something wrong!\n") {
      if (!in_pass_ || ++failures_in_pass_ > 1) bad("a failure line outside a pass or twice in one", t, text);
      ++failed_sends_;
    } else if (text == "Data sent!\n") {
      if (!in_pass_) bad("\"Data sent!\" outside a pass", t, text);
      in_pass_ = false;
    } else if (passes_ > 0) {
      bad("a line no pass prints", t, text);
    }
  }
  std::size_t passes() const { return passes_; }
  std::size_t failed_sends() const { return failed_sends_; }
  std::size_t bad_lines() const { return bad_; }
  Picos last_start() const { return last_start_; }

 private:
  static constexpr Picos kMaxPass = 1100 * kPicosPerMs;
  void bad(const char* why, Picos t, const std::string& text) {
    if (bad_++ < 5) ADD_FAILURE() << sim::to_seconds(t) << " s: " << why << ": \"" << text << "\"";
  }
  bool in_pass_ = false;
  unsigned failures_in_pass_ = 0;
  Picos last_start_ = 0;
  std::size_t passes_ = 0, failed_sends_ = 0, bad_ = 0;
};

TEST(Soak, EveryPassPrintsItsLineWithNoFaultAndFlatMemory) {
  const double seconds = env_number("SOAK_SECONDS", 150);
  const auto seed = static_cast<std::uint64_t>(env_number("SOAK_SEED", 1));
  const Picos end = static_cast<Picos>(seconds * double(kPicosPerSecond));
  std::mt19937_64 rng(seed);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };

  sim::BoardConfig config;
  config.loss_rate = 0.05;
  config.bit_error_rate = 2e-5;
  config.seed = seed;
  config.history_limit = 64;  // full within the first minutes: memory must be flat after that
  // The base station talks to the node every 5 to 20 s, with 1 to 32 characters.
  for (double t = uniform(1, 5); t < seconds; t += uniform(5, 20)) {
    const auto n = static_cast<std::size_t>(uniform(1, 33));
    std::vector<std::uint8_t> text(n);
    for (auto& c : text) c = static_cast<std::uint8_t>(uniform('a', 'z' + 1));
    config.base.sends.push_back({static_cast<Picos>(t * double(kPicosPerSecond)), text});
  }

  sim::Board board(config);
  std::string error;
  ASSERT_TRUE(board.load(FIRMWARE_ELF, &error)) << error;

  // Faults at random times, every 20 to 90 s: a lost IRQ edge or a radio power-on reset.
  std::size_t faults = 0;
  for (double t = uniform(10, 30); t < seconds; t += uniform(20, 90)) {
    const auto at = static_cast<Picos>(t * double(kPicosPerSecond));
    if (uniform(0, 1) < 0.5) {
      board.clock().at(at, [&board] { board.lose_next_irq_edge(); });
    } else {
      board.reset_radio_at(at);
    }
    ++faults;
  }

  PassChecker checker;
  std::string line;
  board.console_written.connect_forever([&](Picos t, char c) {
    if (c == '\r') return;
    line.push_back(c);
    if (c == '\n') {
      checker.line(t, line);
      line.clear();
    }
  });

  // Memory is read after the records have filled (a quarter of the run, at least 60 s) and at
  // the end.
  const Picos warm = std::max<Picos>(60 * kPicosPerSecond, end / 4);
  long rss_warm = 0;
  while (board.clock().now() < end) {
    const Picos next = std::min(end, board.clock().now() + 10 * kPicosPerSecond);
    ASSERT_EQ(board.run_until(next), sim::Cpu::StopReason::TimeReached) << "the core halted";
    if (rss_warm == 0 && board.clock().now() >= warm) rss_warm = resident_kb();
    if (checker.bad_lines() > 0) break;
  }
  const long rss_end = resident_kb();

  const auto& d = board.diagnostics();
  for (const auto& r : d.reports())
    if (r.category == sim::Category::GuestError)
      std::printf("soak: kept report: %s\n", sim::Diagnostics::format(r).c_str());
  EXPECT_EQ(d.count(sim::Category::Fault), 0u);
  EXPECT_TRUE(board.cpu().faults().empty());
  EXPECT_EQ(d.count(sim::Category::SimError), 0u);
  // One pass a second (the 1000 ms delay plus the pass itself).
  const double expected_passes = seconds / 1.005;
  EXPECT_GT(double(checker.passes()), expected_passes * 0.97);
  EXPECT_LE(double(checker.passes()), expected_passes + 1);
  EXPECT_GT(end - checker.last_start(), 0u);
  EXPECT_LT(end - checker.last_start(), 1100 * kPicosPerMs) << "the loop stopped";
  // Flat: the allocator's and the translator's slack only, whatever the run's length (the
  // unbounded records grew about 2.5 MB a simulated hour).
  EXPECT_LE(rss_end - rss_warm, 256) << "host memory grew";
  std::printf(
      "soak: %.0f s simulated, seed %llu: %zu passes, %zu failed sends, %zu base station packets received, "
      "%zu sent to the node, %zu faults injected, %zu guest errors; resident %ld kB at %.0f s, %ld kB at "
      "the end\n",
      seconds, static_cast<unsigned long long>(seed), checker.passes(), checker.failed_sends(),
      board.base_station()->packets().total(), board.base_station()->sent().total(), faults,
      d.count(sim::Category::GuestError), rss_warm, sim::to_seconds(warm), rss_end);
}

}  // namespace
