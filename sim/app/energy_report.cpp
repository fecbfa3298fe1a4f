#include "energy_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "kernel/text_out.h"

namespace sim {

namespace {

constexpr double kSupplyVolts = 3.0;
constexpr double kSecondsPerHour = 3600;

std::string json_number(double v) { return strprintf("%.9g", v); }

// The number in a console line such as "Temperature:  *    23.4* degres".
std::optional<double> reading_in(const std::string& line) {
  const auto at = line.find_first_of("-0123456789", line.find(':'));
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(line.c_str() + at, &end);
  if (end == line.c_str() + at) return std::nullopt;
  return v;
}

}  // namespace

std::string plot_path_error(const std::string& path) {
  const bool svg = path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
  return svg ? std::string() : std::string("--plot writes SVG only: give a FILE ending in .svg");
}

struct RunEnergy::Figures {
  double seconds = 0;
  energy::Charge total = 0;
  double average_ma = 0;
  std::size_t passes = 0;  // full loop passes (between the first and last sensor reads)
  double pass_s = 0;
  double pass_charge_c = 0;
  double pass_average_ma = 0;
  std::vector<energy::EnergyAccount::ComponentTotal> components;
  energy::Charge sum_of_states = 0;
  energy::Battery battery;
  energy::BatteryLife life;
  double life_at_ma = 0;
};

RunEnergy::RunEnergy(Board& board, EnergyOptions options, Picos planned_end)
    : board_(board),
      options_(std::move(options)),
      power_(board),
      trace_(planned_end ? std::max<Picos>(planned_end / 1000, kPicosPerUs) : 10 * kPicosPerMs, 2000,
             board.clock().now(), power_.account().current()) {
  power_.account().current_changed.connect_forever([this](Picos t, energy::PicoAmps i) { trace_.change(t, i); });
  if (!options_.plot_path.empty()) {
    board.console_written.connect_forever([this](Picos t, char c) { console_byte(t, c); });
    // What the sensor puts on PA0 when a conversion starts, in degrees as the converter sees it.
    board.mcu().adc1().conversion_changed.connect_forever([this](bool converting, Picos) {
      const Picos now = board_.clock().now();
      if (converting)
        inputs_.emplace_back(to_seconds(now), board_.sensor().counts_at(now) / TemperatureSensor::kCountsPerDegree);
    });
    const std::string node = board.radio() ? board.radio()->name() : std::string();
    board.air().packet_ended.connect_forever([this, node](const AirEvent& e) {
      if (e.sender == node && !e.packet.is_ack) sent_.push_back(to_seconds(e.start));
      if (!e.packet.is_ack) return;
      for (const auto& r : e.receivers)
        if (r.receiver == node && r.outcome == RxOutcome::Stored) acked_.push_back(to_seconds(e.end));
    });
  }
}

void RunEnergy::console_byte(Picos t, char c) {
  // The lines the node prints are short; a longer one is cut, not kept whole.
  constexpr std::size_t kLineKept = 200;
  if (c != '\n') {
    if (line_.size() < kLineKept) line_.push_back(c);
    return;
  }
  if (line_.find("Temperature") != std::string::npos) {
    if (const auto v = reading_in(line_)) readings_.emplace_back(to_seconds(t), *v);
  } else if (line_.find("wrong") != std::string::npos) {
    failures_.push_back(to_seconds(t));
  }
  line_.clear();
}

RunEnergy::Figures RunEnergy::summarize() const {
  const auto& account = power_.account();
  Figures f;
  f.seconds = to_seconds(account.elapsed());
  f.total = account.total_charge();
  f.average_ma = f.seconds > 0 ? energy::to_coulombs(f.total) / f.seconds * 1e3 : 0;
  const auto& marks = power_.conversions();
  if (marks.size() >= 2) {
    f.passes = marks.size() - 1;
    const double span = to_seconds(marks.back().time - marks.front().time);
    f.pass_s = span / static_cast<double>(f.passes);
    f.pass_charge_c = energy::to_coulombs(marks.back().charge - marks.front().charge) / static_cast<double>(f.passes);
    f.pass_average_ma = f.pass_s > 0 ? f.pass_charge_c / f.pass_s * 1e3 : 0;
  }
  f.components = account.totals();
  for (const auto& c : f.components)
    for (const auto& s : c.states) f.sum_of_states += s.charge;
  f.battery.capacity_mah = options_.battery_mah;
  f.life_at_ma = f.passes ? f.pass_average_ma : f.average_ma;
  f.life = energy::battery_life(f.battery, f.life_at_ma);
  return f;
}

void RunEnergy::print(const Figures& f) const {
  const double total_c = energy::to_coulombs(f.total);
  std::fprintf(stderr, "energy: %.6f s simulated at %.1f V: %.6g mC, %.6g mJ, average %.4f mA\n", f.seconds,
               kSupplyVolts, total_c * 1e3, total_c * kSupplyVolts * 1e3, f.average_ma);
  if (f.passes)
    std::fprintf(stderr,
                 "energy: loop pass (sensor read to sensor read, %zu full passes): %.6f s, %.6g mC "
                 "(%.4f uAh), average %.4f mA\n",
                 f.passes, f.pass_s, f.pass_charge_c * 1e3, f.pass_charge_c / kSecondsPerHour * 1e6, f.pass_average_ma);
  else
    std::fprintf(stderr, "energy: fewer than two sensor reads: no full loop pass to measure\n");
  std::fprintf(stderr, "energy: %-22s %-40s %12s %8s %12s %8s\n", "component", "state", "time (s)", "time %",
               "charge (uC)", "charge %");
  for (const auto& c : f.components) {
    for (const auto& s : c.states) {
      if (s.time == 0) continue;
      const double q = energy::to_coulombs(s.charge);
      std::fprintf(stderr, "energy: %-22s %-40s %12.6f %7.2f%% %12.3f %7.2f%%\n", c.name.c_str(), s.state.c_str(),
                   to_seconds(s.time), f.seconds > 0 ? 100.0 * to_seconds(s.time) / f.seconds : 0.0, q * 1e6,
                   total_c > 0 ? 100.0 * q / total_c : 0.0);
    }
  }
  std::map<std::string, double> by_part;
  for (const auto& c : f.components) {
    double q = 0;
    for (const auto& s : c.states) q += energy::to_coulombs(s.charge);
    by_part[c.name.rfind("MCU", 0) == 0 ? "MCU" : c.name] += q;
  }
  std::string shares;
  for (const auto& [name, q] : by_part)
    shares += strprintf("%s%s %.2f%%", shares.empty() ? "" : ", ", name.c_str(), total_c > 0 ? 100 * q / total_c : 0);
  std::fprintf(stderr, "energy: shares: %s\n", shares.c_str());
  std::fprintf(stderr,
               "energy: battery %.0f mAh (%s%s): %.1f days (%.0f h) at %.4f mA (the %s average) plus "
               "self-discharge %.0f %%/year (%.4f mA)\n",
               f.battery.capacity_mah, std::string(f.battery.name).c_str(),
               f.battery.capacity_mah == energy::Battery{}.capacity_mah ? "" : ", capacity from --battery-mah",
               f.life.hours / 24, f.life.hours, f.life_at_ma, f.passes ? "loop pass" : "whole run",
               f.battery.self_discharge_per_year * 100, f.life.self_discharge_ma);
  std::fprintf(stderr, "energy: battery figures: %s\n", std::string(f.battery.source).c_str());
}

std::string RunEnergy::json_text(const std::string& result, int exit_code) const {
  const Figures f = summarize();
  const double total_c = energy::to_coulombs(f.total);
  std::string j = "{\n  \"energy\": {\n";
  j += "    \"simulated_s\": " + json_number(f.seconds) + ",\n";
  j += "    \"supply_v\": " + json_number(kSupplyVolts) + ",\n";
  j += "    \"charge_c\": " + json_number(total_c) + ",\n";
  j += "    \"energy_j\": " + json_number(total_c * kSupplyVolts) + ",\n";
  j += "    \"average_ma\": " + json_number(f.average_ma) + ",\n";
  j += "    \"sum_of_states_c\": " + json_number(energy::to_coulombs(f.sum_of_states)) + ",\n";
  j += "    \"exact\": " + std::string(f.sum_of_states == f.total ? "true" : "false") + ",\n";
  j += "    \"loop\": {\"passes\": " + std::to_string(f.passes) + ", \"period_s\": " + json_number(f.pass_s) +
       ", \"charge_c\": " + json_number(f.pass_charge_c) + ", \"average_ma\": " + json_number(f.pass_average_ma) +
       "},\n";
  j += "    \"components\": [\n";
  for (std::size_t ci = 0; ci < f.components.size(); ++ci) {
    const auto& c = f.components[ci];
    energy::Charge q = 0;
    for (const auto& s : c.states) q += s.charge;
    j += "      {\"name\": " + json_string(c.name) + ", \"charge_c\": " + json_number(energy::to_coulombs(q)) +
         ", \"share\": " + json_number(total_c > 0 ? energy::to_coulombs(q) / total_c : 0) + ", \"states\": [";
    for (std::size_t si = 0; si < c.states.size(); ++si) {
      const auto& s = c.states[si];
      j += std::string(si ? ", " : "") + "{\"state\": " + json_string(s.state) +
           ", \"time_s\": " + json_number(to_seconds(s.time)) +
           ", \"charge_c\": " + json_number(energy::to_coulombs(s.charge)) +
           ", \"share\": " + json_number(total_c > 0 ? energy::to_coulombs(s.charge) / total_c : 0) + "}";
    }
    j += std::string("]}") + (ci + 1 < f.components.size() ? "," : "") + "\n";
  }
  j += "    ],\n";
  j += "    \"battery\": {\"name\": " + json_string(f.battery.name) +
       ", \"capacity_mah\": " + json_number(f.battery.capacity_mah) +
       ", \"self_discharge_per_year\": " + json_number(f.battery.self_discharge_per_year) +
       ", \"self_discharge_ma\": " + json_number(f.life.self_discharge_ma) +
       ", \"at_average_ma\": " + json_number(f.life_at_ma) + ", \"life_hours\": " + json_number(f.life.hours) +
       ", \"life_days\": " + json_number(f.life.hours / 24) + ", \"source\": " + json_string(f.battery.source) + "},\n";
  // The run the figures are of: an interrupted one covers only its simulated_s.
  j += "    \"result\": " + json_string(result) + ",\n";
  j += "    \"exit_code\": " + std::to_string(exit_code) + "\n";
  j += "  }\n}\n";
  return j;
}

energy::Plot make_run_plot(const RunSeries& s) {
  using Style = energy::PlotSeries::Style;
  using energy::panel;
  using energy::series;
  energy::Plot p;
  p.title = s.result == "passed" ? "sensor node run" : "sensor node run: " + s.result;
  p.x_min = 0;
  p.x_max = s.end_s > 0 ? s.end_s : 1;

  // The input beside the reading: a firmware that reads or prints wrong shows as a gap.
  energy::PlotPanel temp = panel("temperature (degrees C)", true);
  temp.series.push_back(series("sensor input", "#7f7f7f", Style::Step, 1.5, true));
  temp.series.back().points = s.sensor_input;
  temp.series.push_back(series("temperature read", "#d62728", Style::Points, 1.2, true));
  temp.series.back().points = s.temperature;
  p.panels.push_back(std::move(temp));

  const auto cumulative = [](const std::vector<double>& times) {
    std::vector<std::pair<double, double>> pts{{0.0, 0.0}};
    for (std::size_t i = 0; i < times.size(); ++i) pts.emplace_back(times[i], static_cast<double>(i + 1));
    return pts;
  };
  energy::PlotPanel packets = panel("packets (running count)");
  packets.series.push_back(series("sent", "#9ecae1", Style::Step, 5));  // wide and light: acks draw over it
  packets.series.back().points = cumulative(s.sent);
  packets.series.push_back(series("acknowledged", "#2ca02c", Style::Step, 1.5));
  packets.series.back().points = cumulative(s.acknowledged);
  packets.series.push_back(series("failures", "#d62728", Style::Step, 1.5));
  packets.series.back().points = cumulative(s.failures);
  p.panels.push_back(std::move(packets));

  // Each bin's lowest to highest current and its mean: the sends' peaks show at any bin width.
  energy::PlotPanel current = panel("supply current (mA)");
  energy::PlotSeries range = series("min to max per bin", "#ff7f0e", Style::Band, 1.2, true);
  energy::PlotSeries mean = series("mean per bin", "#1f77b4", Style::Step);
  for (const auto& b : s.current) {
    const double x = to_seconds(b.start);
    range.points.emplace_back(x, energy::to_milliamps(b.low));
    range.upper.push_back(energy::to_milliamps(b.peak));
    mean.points.emplace_back(x, b.mean_ma());
  }
  current.series.push_back(std::move(range));
  current.series.push_back(std::move(mean));
  p.panels.push_back(std::move(current));
  return p;
}

std::string RunEnergy::svg_text(const std::string& result) const {
  RunSeries s;
  s.temperature = readings_;
  s.sensor_input = inputs_;
  s.failures = failures_;
  s.sent = sent_;
  s.acknowledged = acked_;
  s.current = trace_.bins(board_.clock().now());
  s.end_s = to_seconds(board_.clock().now());
  s.result = result;
  return energy::render_svg(make_run_plot(s));
}

void RunEnergy::report() const {
  if (options_.report) print(summarize());
}

}  // namespace sim
