// Low-power benchmark (a report, not a test): the low-power image on two alkaline AA cells with a
// TMP35 at 22 degrees and a crystal 20 ppm fast, for a simulated day (or more), against its
// targets: a life of at least a year to the cut-off (aim: three), the period 1 s within 1 ms over
// the day, every packet received, and a simulated year in under 5 minutes of wall time (from the
// day's pace). The default image runs a minute on the same board for the side-by-side figures.
//
//   low_power_bench [--days N] [LP_IMAGE.elf [DEFAULT_IMAGE.elf]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/node_power.h"
#include "energy/battery.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::Picos;

// 8766 hours; main uses it both to turn the projected life into years and to stretch the run's
// pace to a simulated year.
constexpr double kHoursPerYear = 365.25 * 24;
constexpr double kDegrees = 22.0;
constexpr std::int32_t kLsePpm = 20;

// One image's figures, filled in by run(). The period fields stay 0 until there are three passes,
// since the first period is left out.
struct Result {
  double wall_s = 0;
  double simulated_s = 0;
  std::size_t passes = 0, received = 0, failures = 0;
  Picos period_min = 0, period_max = 0;
  double average_ma = 0, pass_average_ma = 0;
  double volts_start = 0, volts_end = 0;
  std::string reading_first, reading_last;
  std::vector<std::pair<std::string, double>> shares;  // part, % of the charge
  sim::energy::LifeProjection life;
  bool fault = false;
};

// Both images get this same board, so the two columns of the report differ only by firmware and
// run length.
sim::BoardConfig bench_board() {
  sim::BoardConfig c;
  c.supply = sim::energy::two_aa_alkaline();
  c.sensor_part = sim::tmp35();
  c.sensor = sim::TemperatureSensor::degrees(kDegrees);
  c.lse_error_ppm = kLsePpm;
  c.keep_history = false;
  return c;
}

// Returns false only when the image does not load. A core fault or an early stop still fills in
// the figures and returns true, with r->fault set for main to act on. Pass a fresh Result:
// failures is counted up, shares is appended to, and reading_first is kept once set.
bool run(const std::string& image, Picos length, Result* r) {
  sim::Board board(bench_board());
  std::string error;
  if (!board.load(image, &error)) {
    std::fprintf(stderr, "low_power_bench: cannot load %s: %s\n", image.c_str(), error.c_str());
    return false;
  }
  sim::NodePower& power = *board.power();
  std::string line;
  std::vector<Picos> passes;
  // Builds lines from single bytes and judges each at its newline, so a pass is stamped with the
  // time of the line's last byte, not its first. A line still unfinished when the run ends is not
  // counted.
  board.console_written.connect_forever([&](Picos t, char c) {
    if (c == '\r') return;
    if (c != '\n') {
      line += c;
      return;
    }
    if (line.rfind("Temperature:", 0) == 0) {
      passes.push_back(t);
      if (r->reading_first.empty()) r->reading_first = line;
      r->reading_last = line;
    }
    if (line.rfind("There was", 0) == 0) ++r->failures;
    line.clear();
  });
  r->volts_start = power.supply_volts();
  // Taken after loading, so the pace covers simulation alone.
  const auto wall0 = std::chrono::steady_clock::now();
  const auto stop = board.run_until(length);
  r->wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  r->fault = stop != sim::Cpu::StopReason::TimeReached || !board.cpu().faults().empty();
  // Read from the board's clock rather than taken from `length`, so averages stay right for a run
  // that stopped early.
  r->simulated_s = sim::to_seconds(board.clock().now());
  r->volts_end = power.supply_volts();
  r->passes = passes.size();
  r->received = board.base_station() ? board.base_station()->received_count() : 0;
  // Passes at 2.0, 3.1, 4.1 and 5.1 s give two periods of 1.0 s; the 1.1 s one at the start is
  // ignored.
  for (std::size_t i = 2; i < passes.size(); ++i) {  // from the second full period on
    const Picos p = passes[i] - passes[i - 1];
    // The first period counted replaces the initial 0, which would otherwise win every min.
    r->period_min = i == 2 ? p : std::min(r->period_min, p);
    r->period_max = std::max(r->period_max, p);
  }
  const auto& account = power.account();
  const double total_c = sim::energy::to_coulombs(account.total_charge());
  // Coulombs over seconds are amperes: 0.864 C in 86,400 s is 0.01 mA.
  r->average_ma = total_c / r->simulated_s * 1e3;
  // The pass average runs from the second conversion mark to the last, which keeps the start-up's
  // charge out of it.
  const auto& marks = power.conversions();
  if (marks.size() >= 2)
    r->pass_average_ma = sim::energy::to_coulombs(marks.back().charge - marks[1].charge) /
                         sim::to_seconds(marks.back().time - marks[1].time) * 1e3;
  // Entries whose names start with "MCU" are merged into one share, and parts keep the order they
  // were first seen in. Two such entries of 2 C and 1 C out of 4 C print as a single MCU 75 %.
  std::vector<std::pair<std::string, double>> by;
  for (const auto& c : account.totals()) {
    double q = 0;
    for (const auto& s : c.states) q += sim::energy::to_coulombs(s.charge);
    const std::string part = c.name.rfind("MCU", 0) == 0 ? "MCU" : c.name;
    auto it = std::find_if(by.begin(), by.end(), [&](const auto& p) { return p.first == part; });
    if (it == by.end())
      by.push_back({part, q});
    else
      it->second += q;
  }
  for (auto& [part, q] : by) r->shares.push_back({part, total_c > 0 ? 100 * q / total_c : 0});
  std::vector<sim::energy::PartLimit> parts;
  for (const auto& p : power.parts()) parts.push_back({p.name, p.min_volts, p.peak_ma});
  // Projected from the loop's average, not the whole run's, so a short run's start-up does not
  // weigh on a life of months; pass_average_ma must be set before this.
  r->life = sim::energy::project_life(board.config().supply, 0, r->pass_average_ma, parts);
  return true;
}

double us(Picos p) { return static_cast<double>(p) / static_cast<double>(sim::kPicosPerUs); }

const char* verdict(bool ok) { return ok ? "met" : "NOT MET"; }

}  // namespace

// Exits with 2 on bad usage and 1 when an image fails to load or a run faults. A missed target
// only shows in the printed table and leaves the exit code at 0.
int main(int argc, char** argv) {
  double days = 1;
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    // A trailing --days without a value fails this test and falls to the usage message below.
    if (std::strcmp(argv[i], "--days") == 0 && i + 1 < argc) {
      days = std::atof(argv[++i]);
    } else if (argv[i][0] == '-' || images.size() == 2) {
      std::fprintf(stderr, "usage: low_power_bench [--days N] [LP_IMAGE.elf [DEFAULT_IMAGE.elf]]\n");
      return 2;
    } else {
      images.push_back(argv[i]);
    }
  }
  // atof gives 0 for text that is not a number, so that too ends up as one day.
  if (days <= 0) days = 1;
  const std::string lp_image = images.size() > 0 ? images[0] : FIRMWARE_LP_ELF;
  const std::string default_image = images.size() > 1 ? images[1] : FIRMWARE_ELF;

  // The LSE's start-up (2 s) before the first pass, then the days.
  const Picos lp_length = sim::Rcc::kLseStartup + static_cast<Picos>(days * 86'400.0 * kPicosPerSecond);
  Result lp, def;
  if (!run(lp_image, lp_length, &lp) || !run(default_image, 60 * kPicosPerSecond, &def)) return 1;
  // Only a warning: the report is still printed, and the exit code tells of the fault at the end.
  if (lp.fault || def.fault) std::fprintf(stderr, "low_power_bench: a core faulted or the run stopped early\n");

  const double lp_years = lp.life.hours / kHoursPerYear;
  // Wall seconds per simulated second, times the seconds in a year. A day simulated in 0.5 s makes
  // about 183 s, under the 300 s target.
  const double year_wall_s = lp.wall_s / lp.simulated_s * kHoursPerYear * 3600;
  // The worse of the two extremes: periods between 999,980 and 1,000,005 us give 20 us.
  const double period_err_us = std::max(std::abs(us(lp.period_min) - 1e6), std::abs(us(lp.period_max) - 1e6));
  // Tests for equality, so a surplus of packets fails it as well as a loss.
  const bool all_received = lp.received == lp.passes && lp.failures == 0;

  std::printf("low-power benchmark: %s\n", lp_image.c_str());
  std::printf("  board: 2xAA alkaline, TMP35 at %.0f degrees, LSE %+d ppm; %.2f simulated days\n", kDegrees, kLsePpm,
              days);
  std::printf("\n  %-34s %18s %18s\n", "", "sensor_node.elf", "sensor_node_lp.elf");
  std::printf("  %-34s %18.1f %18.1f\n", "simulated (s)", def.simulated_s, lp.simulated_s);
  std::printf("  %-34s %18.4f %18.4f\n", "average current, whole run (mA)", def.average_ma, lp.average_ma);
  std::printf("  %-34s %18.4f %18.4f\n", "average current, loop pass (mA)", def.pass_average_ma, lp.pass_average_ma);
  std::printf("  %-34s %18zu %18zu\n", "passes (console lines)", def.passes, lp.passes);
  std::printf("  %-34s %18zu %18zu\n", "packets received", def.received, lp.received);
  std::printf("  %-34s %18.6f %18.6f\n", "shortest period (s)", us(def.period_min) / 1e6, us(lp.period_min) / 1e6);
  std::printf("  %-34s %18.6f %18.6f\n", "longest period (s)", us(def.period_max) / 1e6, us(lp.period_max) / 1e6);
  std::printf("  %-34s %18.3f %18.3f\n", "supply at start (V)", def.volts_start, lp.volts_start);
  std::printf("  %-34s %18.3f %18.3f\n", "supply at end (V)", def.volts_end, lp.volts_end);
  std::printf("  %-34s %18.1f %18.1f\n", "life to cut-off (days)", def.life.hours / 24, lp.life.hours / 24);
  std::printf("  %-34s %18s %18s\n", "life ended by", def.life.ended_by.c_str(), lp.life.ended_by.c_str());
  std::printf("  %-34s %18.2f %18.2f\n", "cut-off at the load (V)", def.life.cutoff_volts, lp.life.cutoff_volts);
  std::printf("  %-34s %18.1f %18.1f\n", "delivered at cut-off (mAh)", def.life.delivered_mah, lp.life.delivered_mah);
  std::printf("  %-34s %18.1f %18.1f\n", "simulated s per wall s", def.simulated_s / def.wall_s,
              lp.simulated_s / lp.wall_s);
  for (const auto* r : {&def, &lp}) {
    std::string s;
    // to_string writes six decimals and substr cuts without rounding: 12.345678 shows as 12.34,
    // 100 as 100.0.
    for (const auto& [part, pct] : r->shares)
      s += (s.empty() ? "" : ", ") + part + " " + std::to_string(pct).substr(0, 5) + "%";
    std::printf("  charge shares (%s): %s\n", r == &def ? "default" : "low power", s.c_str());
  }
  std::printf("  first reading: %s\n  last reading:  %s\n", lp.reading_first.c_str(), lp.reading_last.c_str());

  std::printf("\n  targets (low-power image)\n");
  const auto target = [](const char* what, const std::string& measured, const char* result) {
    std::printf("  %-50s %-34s %s\n", what, measured.c_str(), result);
  };
  // Shared by all the rows, so each target() call must come before the next snprintf overwrites
  // it.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f years", lp_years);
  target("life on 2xAA to the cut-off >= 1 year (aim 3)", buf, lp_years >= 3 ? "met, aim met" : verdict(lp_years >= 1));
  std::snprintf(buf, sizeof buf, "worst %.1f us off", period_err_us);
  // With fewer than three passes the extremes are still 0, which would read as 1,000,000 us off;
  // the count makes that requirement explicit.
  target("period 1 s within 1 ms over the run", buf, verdict(period_err_us <= 1000 && lp.passes > 2));
  std::snprintf(buf, sizeof buf, "%zu of %zu, %zu failures", lp.received, lp.passes, lp.failures);
  target("the base station receives every packet", buf, verdict(all_received));
  std::snprintf(buf, sizeof buf, "%.0f s (%.2f h) at this pace", year_wall_s, year_wall_s / 3600);
  target("a simulated year in under 5 minutes of wall time", buf, verdict(year_wall_s < 300));
  return lp.fault || def.fault ? 1 : 0;
}
