// boardsim's energy report: the supply-charge account of a run (--energy), its figures as JSON
// (--energy-json) and a plot of the run (--plot).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/node_power.h"
#include "energy/current_trace.h"
#include "energy/figures.h"
#include "energy/svg_plot.h"

namespace sim {

struct EnergyOptions {
  bool report = false;
  double battery_mah = energy::Battery{}.capacity_mah;
  std::string json_path;
  std::string plot_path;
  bool wanted() const { return report || !json_path.empty() || !plot_path.empty(); }
};

// Why FILE will not do for --plot (SVG only); empty when it will.
std::string plot_path_error(const std::string& path);

// Everything --energy, --energy-json and --plot need, gathered while the board runs: the plot's
// readings and failures from the console as it comes (the board keeps no console history on
// the command line, and a history would hold only the newest lines of a long run).
class RunEnergy {
 public:
  // Attach before the image is loaded; `planned_end` (0: open-ended) sizes the plot's bins.
  RunEnergy(Board& board, EnergyOptions options, Picos planned_end);
  // --energy: the figures on stderr.
  void report() const;
  // --energy-json and --plot, for a run that came to `result` with exit status `exit_code`
  // (both in the JSON; the plot's title names a result other than "passed").
  std::string json_text(const std::string& result, int exit_code) const;
  std::string svg_text(const std::string& result) const;

  const NodePower& power() const { return power_; }

 private:
  struct Figures;
  Figures summarize() const;
  void print(const Figures& f) const;
  void console_byte(Picos t, char c);

  Board& board_;
  EnergyOptions options_;
  NodePower power_;
  energy::CurrentTrace trace_;
  std::vector<double> sent_, acked_;
  std::string line_;  // the console line under way
  std::vector<std::pair<double, double>> readings_;
  std::vector<std::pair<double, double>> inputs_;  // (s, degrees) the sensor gave each conversion
  std::vector<double> failures_;
};

// The run's plot from its parts (kept apart so a test can build one from known data).
struct RunSeries {
  std::vector<std::pair<double, double>> temperature;   // (s, °C) as the node printed it
  std::vector<std::pair<double, double>> sensor_input;  // (s, °C) on PA0 when each conversion started
  std::vector<double> sent, acknowledged, failures;     // times (s)
  std::vector<energy::CurrentTrace::Bin> current;
  double end_s = 0;
  std::string result = "passed";  // named in the title when it is another
};
energy::Plot make_run_plot(const RunSeries& s);

}  // namespace sim
