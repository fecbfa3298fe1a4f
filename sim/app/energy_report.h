// boardsim's energy report: the supply-charge account of a run (--energy), its figures as JSON
// (--energy-json), a plot of the run (--plot) and one of the battery's life (--life-plot).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/node_power.h"
#include "energy/battery.h"
#include "energy/current_trace.h"
#include "energy/figures.h"
#include "energy/svg_plot.h"

namespace sim {

struct EnergyOptions {
  bool report = false;
  std::optional<double> battery_mah;  // the rated capacity of the battery the life is worked out for
  std::string json_path;
  std::string plot_path;
  std::string life_plot_path;
  bool wanted() const { return report || !json_path.empty() || !plot_path.empty() || !life_plot_path.empty(); }
};

// Why FILE will not do for --plot (SVG only); empty when it will.
std::string plot_path_error(const std::string& path);

// Everything --energy, --energy-json, --plot and --life-plot need, gathered while the board runs: the plot's
// readings and failures from the console as it comes (the board keeps no console history on
// the command line, and a history would hold only the newest lines of a long run).
class RunEnergy {
 public:
  // Attach before the image is loaded; `planned_end` (0: open-ended) sizes the plot's bins.
  RunEnergy(Board& board, EnergyOptions options, Picos planned_end);
  // --energy: the figures on stderr.
  void report() const;
  // --energy-json, --plot and --life-plot, for a run that came to `result` with exit status
  // `exit_code` (both in the JSON; the plots' titles name a result other than "passed").
  std::string json_text(const std::string& result, int exit_code) const;
  std::string svg_text(const std::string& result) const;
  std::string life_svg_text(const std::string& result) const;

  const NodePower& power() const { return power_; }
  // The account and what the report and the plot have gathered so far, for a snapshot.
  void snapshot(StateIo& io) {
    power_.snapshot(io);
    trace_.snapshot(io);
    io(sent_, acked_, line_, readings_, failures_);
  }

 private:
  struct Figures;
  Figures summarize() const;
  void print(const Figures& f) const;
  void print_life(const Figures& f) const;
  std::string load_limit_text(const Figures& f) const;
  void console_byte(Picos t, char c);

  Board& board_;
  EnergyOptions options_;
  std::unique_ptr<NodePower> own_;  // when the board keeps none of its own
  NodePower& power_;
  energy::CurrentTrace trace_;
  std::vector<double> sent_, acked_;
  double volts_start_ = 0;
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
  std::vector<std::pair<double, double>> supply;  // (s, V) at the load at each reading; empty on a lab supply
  double end_s = 0;
  std::string result = "passed";  // named in the title when it is another
};
energy::Plot make_run_plot(const RunSeries& s);

// The battery's life as a plot: the voltage at the load and the reading the node would print,
// day by day from the start to the end of its life, at the run's average current.
struct LifeSeries {
  std::string battery;
  std::vector<std::pair<double, double>> open_circuit, at_average, at_peak, reading;  // (days, V / °C)
  double cutoff_volts = 0;
  std::string ended_by;
  double end_days = 0;
  std::string result = "passed";  // named in the title when it is another
};
LifeSeries life_series(const energy::BatterySpec& b, double start_mah, double average_ma, double peak_ma,
                       const energy::LifeProjection& life, const std::optional<SensorPart>& part, double degrees,
                       double reading_load_ma);
energy::Plot make_life_plot(const LifeSeries& s);

}  // namespace sim
