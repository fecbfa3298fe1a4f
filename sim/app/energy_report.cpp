/*
 * Turns a run's charge account and recorded events into a text report on stderr, JSON text and two
 * SVG plots. The RunEnergy constructor subscribes to the account and, when a plot is wanted, to
 * the console, the converter and the air, so it has to be built before the stretch it is to
 * record. summarize then derives one set of Figures, from which the report, the JSON and the
 * battery-life plot are made; the run plot is drawn from the recorded series instead.
 * make_run_plot, life_series and make_life_plot work on plain data and never touch the board.
 */
#include "energy_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "kernel/text_out.h"

namespace sim {

namespace {

constexpr double kSecondsPerHour = 3600;

// At most nine significant digits, so 0.1 is written as 0.1 without the tail of its binary form.
std::string json_number(double v) { return strprintf("%.9g", v); }

// The number in a console line such as "Temperature:  *    23.4* degres".
std::optional<double> reading_in(const std::string& line) {
  // Searching from the colon passes over digits in the label. Without a colon the search starts at
  // npos and finds nothing. In the example above it lands on the 2, and strtod stops at the
  // asterisk with 23.4.
  const auto at = line.find_first_of("-0123456789", line.find(':'));
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(line.c_str() + at, &end);
  // A minus sign that starts no number is found as well; strtod then consumes nothing and the line
  // gives no reading.
  if (end == line.c_str() + at) return std::nullopt;
  return v;
}

// A voltage axis around the values (and `also`) to a tenth of a volt: the dips stay visible.
std::pair<double, double> volts_range(const std::vector<std::pair<double, double>>& points, double also) {
  double lo = also, hi = also;
  for (const auto& [x, v] : points) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Leaves at least about a tenth of a volt free on either side: values from 2.95 to 3.02 give
  // floor(28.5) and ceil(31.2), an axis from 2.8 to 3.2. With no points the axis lies around
  // `also` alone.
  return {std::floor(lo * 10 - 1) / 10, std::ceil(hi * 10 + 1) / 10};
}

}  // namespace

// An empty result means the path is accepted. The length test refuses a bare ".svg", and the
// comparison is case-sensitive, so ".SVG" is refused too.
std::string plot_path_error(const std::string& path) {
  const bool svg = path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
  return svg ? std::string() : std::string("writes SVG only: give a FILE ending in .svg");
}

// Everything the outputs need, worked out in one place by summarize so that the report and the
// JSON cannot differ in how they derive a number.
struct RunEnergy::Figures {
  double seconds = 0;
  energy::Charge total = 0;
  double average_ma = 0;
  std::size_t passes = 0;  // full loop passes (between the first and last sensor reads)
  double pass_s = 0;
  double pass_charge_c = 0;
  double pass_average_ma = 0;
  std::vector<energy::EnergyAccount::ComponentTotal> components;
  // Added up state by state, independently of total, so that json_text can compare the two.
  energy::Charge sum_of_states = 0;
  energy::BatterySpec supply;  // what powered the run
  double joules = 0;           // the energy it gave
  double volts_start = 0, volts_end = 0;
  energy::BatterySpec battery;  // the life is worked out for this one
  bool projected = false;       // the run was on a lab supply: the life is that of the default battery
  bool capacity_given = false;
  // Charge taken from the battery before the run began; 0 when the life is projected onto the
  // default battery.
  double start_mah = 0;
  double life_at_ma = 0;
  double peak_ma = 0;
  Picos longest_over = 0;
  std::vector<energy::PartLimit> parts;
  energy::LifeProjection life;
};

// Uses the board's NodePower if it has one and otherwise creates one that this object owns. The
// trace's first argument is a thousandth of the planned run but at least 1 us, so 60 s gives 60
// ms; a planned_end of 0 means no known end and gives 10 ms.
RunEnergy::RunEnergy(Board& board, EnergyOptions options, Picos planned_end)
    : board_(board),
      options_(std::move(options)),
      own_(board.power() ? nullptr : std::make_unique<NodePower>(board)),
      power_(board.power() ? *board.power() : *own_),
      trace_(planned_end ? std::max<Picos>(planned_end / 1000, kPicosPerUs) : 10 * kPicosPerMs, 2000,
             board.clock().now(), power_.account().current()) {
  // This handler and those below capture this, so the object must stay where it is and outlive
  // every event the board still raises.
  power_.account().current_changed.connect_forever([this](Picos t, energy::PicoAmps i) { trace_.change(t, i); });
  // These series feed only svg_text, so a run without a plot path does not collect them.
  if (!options_.plot_path.empty()) {
    board.console_written.connect_forever([this](Picos t, char c) { console_byte(t, c); });
    // What the sensor puts on PA0 when a conversion starts, in degrees as the converter sees it.
    board.mcu().adc1().conversion_changed.connect_forever([this](bool converting, Picos) {
      const Picos now = board_.clock().now();
      if (converting) inputs_.emplace_back(to_seconds(now), board_.config().sensor.degrees_at(now));
    });
    const std::string node = board.radio() ? board.radio()->name() : std::string();
    board.air().packet_ended.connect_forever([this, node](const AirEvent& e) {
      // A data packet from this node counts at its start. An acknowledgement counts at its end,
      // and only if this node's radio stored it, so one lost on the air leaves the acknowledged
      // count behind the sent count.
      if (e.sender == node && !e.packet.is_ack) sent_.push_back(to_seconds(e.start));
      if (!e.packet.is_ack) return;
      for (const auto& r : e.receivers)
        if (r.receiver == node && r.outcome == RxOutcome::Stored) acked_.push_back(to_seconds(e.end));
    });
  }
  // The voltage at construction; summarize pairs it with the voltage at the time of its own call.
  volts_start_ = power_.supply_volts();
}

// Collects the console into lines and classifies each at its newline, whose time becomes the
// event's time. Text still without a newline when the run ends is not looked at.
void RunEnergy::console_byte(Picos t, char c) {
  // The lines the node prints are short; a longer one is cut, not kept whole.
  constexpr std::size_t kLineKept = 200;
  if (c != '\n') {
    if (line_.size() < kLineKept) line_.push_back(c);
    return;
  }
  // "Temperature" is tested first, so a line holding both words is a reading and not a failure. If
  // its number does not parse, the line adds to neither series.
  if (line_.find("Temperature") != std::string::npos) {
    if (const auto v = reading_in(line_)) readings_.emplace_back(to_seconds(t), *v);
  } else if (line_.find("wrong") != std::string::npos) {
    failures_.push_back(to_seconds(t));
  }
  line_.clear();
}

// Reads the account as it stands at the call and changes nothing, so it can run repeatedly; calls
// at different simulated times give different figures.
RunEnergy::Figures RunEnergy::summarize() const {
  const auto& account = power_.account();
  Figures f;
  f.seconds = to_seconds(account.elapsed());
  f.total = account.total_charge();
  // Coulombs per second are amperes, and 1e3 makes them milliamps: 0.5 C over 100 s is 5 mA. A run
  // of no length gives 0 instead of a division by zero.
  f.average_ma = f.seconds > 0 ? energy::to_coulombs(f.total) / f.seconds * 1e3 : 0;
  const auto& marks = power_.conversions();
  // Each pass lies between two neighbouring sensor reads, so reads at 1, 3 and 5 s make two passes
  // of 2 s. Start-up before the first read and the unfinished pass after the last stay out of
  // these averages.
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

  f.supply = power_.supply();
  // A lab supply holds its voltage: charge times volts, exactly. A battery's voltage moves.
  f.joules = f.supply.lab() ? energy::to_coulombs(f.total) * f.supply.open_circuit(0) : power_.energy_joules();
  f.volts_start = volts_start_;
  f.volts_end = power_.supply_volts();
  // A lab supply never runs down, so the life is worked out for two AA alkaline cells, taken as
  // unused.
  f.projected = f.supply.lab();
  f.battery = f.projected ? energy::two_aa_alkaline() : f.supply;
  f.start_mah = f.projected ? 0 : board_.config().supply_used_mah;
  // Replaces the capacity alone; the other figures of the chosen battery stay as they were.
  if (options_.battery_mah) {
    f.battery.capacity_mah = *options_.battery_mah;
    f.capacity_given = true;
  }
  // The loop pass is preferred because start-up charge would distort a projection over days.
  // Without a full pass the average of the whole run has to do.
  f.life_at_ma = f.passes ? f.pass_average_ma : f.average_ma;
  f.peak_ma = power_.peak_ma();
  f.longest_over = power_.longest_over_continuous();
  for (const auto& p : power_.parts()) f.parts.push_back({p.name, p.min_volts, p.peak_ma});
  f.life = energy::project_life(f.battery, f.start_mah, f.life_at_ma, f.parts);
  return f;
}

// Written to stderr, which keeps the report apart from anything the process sends to stdout.
void RunEnergy::print(const Figures& f) const {
  const double total_c = energy::to_coulombs(f.total);
  const std::string on = f.supply.lab() ? strprintf("at %.1f V", f.supply.open_circuit(0))
                                        : strprintf("on %s, %.3f V to %.3f V at the load", f.supply.name.c_str(),
                                                    f.volts_start, f.volts_end);
  std::fprintf(stderr, "energy: %.6f s simulated %s: %.6g mC, %.6g mJ, average %.4f mA\n", f.seconds, on.c_str(),
               total_c * 1e3, f.joules * 1e3, f.average_ma);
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
      // States in which no time was spent are left out of the table; json_text does list them.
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
    // The rfind call tests for a prefix: components whose names begin with MCU are added into one
    // share, while the table above shows them separately.
    by_part[c.name.rfind("MCU", 0) == 0 ? "MCU" : c.name] += q;
  }
  std::string shares;
  for (const auto& [name, q] : by_part)
    shares += strprintf("%s%s %.2f%%", shares.empty() ? "" : ", ", name.c_str(), total_c > 0 ? 100 * q / total_c : 0);
  std::fprintf(stderr, "energy: shares: %s\n", shares.c_str());
  print_life(f);
}

void RunEnergy::print_life(const Figures& f) const {
  const auto& b = f.battery;
  const auto& life = f.life;
  std::string whose = b.name;
  if (f.capacity_given) whose += ", capacity from --battery-mah";
  if (f.projected) whose += strprintf("; the run was on a %.1f V lab supply", f.supply.open_circuit(0));
  if (f.start_mah > 0) whose += strprintf("; %.1f mAh delivered before the run", f.start_mah);
  std::fprintf(stderr,
               "energy: battery %.0f mAh (%s): %.1f days (%.0f h) to %.2f V at the load, where %s stops, after "
               "%.1f mAh; at %.4f mA (the %s average) plus self-discharge %.0f %%/year (%.4f mA)\n",
               b.capacity_mah, whose.c_str(), life.hours / 24, life.hours, life.cutoff_volts, life.ended_by.c_str(),
               life.delivered_mah, f.life_at_ma, f.passes ? "loop pass" : "whole run", b.self_discharge_per_year * 100,
               life.self_discharge_ma);
  std::string limits;
  for (const auto& e : life.parts) {
    limits += strprintf("%s%s %.2f V at %.2f mA ", limits.empty() ? "" : ", ", e.limit.part.c_str(), e.limit.min_volts,
                        e.limit.peak_ma);
    // Negative hours stand for a minimum that is never reached; json_text writes null for the same
    // case.
    limits += e.hours < 0 ? std::string("(never)") : strprintf("(after %.1f mAh)", e.delivered_mah);
  }
  std::fprintf(stderr, "energy: battery: the parts' minimum supplies at the highest load while each is on: %s\n",
               limits.c_str());
  const auto load_limit = load_limit_text(f);
  if (!load_limit.empty()) std::fprintf(stderr, "energy: battery: %s\n", load_limit.c_str());
  std::fprintf(stderr, "energy: battery figures: %s\n", b.source.c_str());
}

// What the cell is not specified for, said beside its life (empty when the load is within).
std::string RunEnergy::load_limit_text(const Figures& f) const {
  // A limit of 0 in the battery's figures means none is given, and its check is skipped. The
  // average load is held against the rated drain, the peak against the pulse maximum, and the
  // longest stretch above the continuous maximum against the allowed pulse length. The report and
  // the JSON both use this text.
  const auto& b = f.battery;
  std::string out;
  if (b.rated_drain_ma > 0 && f.life_at_ma > b.rated_drain_ma)
    out += strprintf("its capacity holds at about %.2f mA; this node draws %.4f mA", b.rated_drain_ma, f.life_at_ma);
  if (b.max_pulse_ma > 0 && f.peak_ma > b.max_pulse_ma)
    out += strprintf("%speaks of %.2f mA exceed its %.0f mA pulse maximum", out.empty() ? "" : "; ", f.peak_ma,
                     b.max_pulse_ma);
  if (b.max_continuous_ma > 0 && to_seconds(f.longest_over) > b.max_pulse_s)
    out += strprintf("%sa load above its %.0f mA continuous maximum lasted %.3f s (pulses: up to %.0f s)",
                     out.empty() ? "" : "; ", b.max_continuous_ma, to_seconds(f.longest_over), b.max_pulse_s);
  if (!out.empty())
    out = "the " + b.name + " is not specified for this load: " + out + "; the life above means nothing";
  return out;
}

// Builds the JSON by hand from fresh figures, mostly in coulombs, joules and milliamps without the
// report's scaling. The caller supplies the result and exit code, which are not known here.
std::string RunEnergy::json_text(const std::string& result, int exit_code) const {
  const Figures f = summarize();
  const double total_c = energy::to_coulombs(f.total);
  std::string j = "{\n  \"energy\": {\n";
  j += "    \"simulated_s\": " + json_number(f.seconds) + ",\n";
  // For a battery this is energy over charge, the mean voltage weighted by charge: 0.6 J from 0.2
  // C is 3 V. When no charge has flowed, the end voltage avoids dividing by zero.
  j += "    \"supply_v\": " +
       json_number(f.supply.lab() ? f.supply.open_circuit(0)
                   : total_c > 0  ? f.joules / total_c
                                  : f.volts_end) +
       ",\n";
  j += "    \"charge_c\": " + json_number(total_c) + ",\n";
  j += "    \"energy_j\": " + json_number(f.joules) + ",\n";
  j += "    \"average_ma\": " + json_number(f.average_ma) + ",\n";
  j += "    \"sum_of_states_c\": " + json_number(energy::to_coulombs(f.sum_of_states)) + ",\n";
  // Compared in the account's own unit, before the conversion to coulombs could round a difference
  // away.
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
    // The comma depends on the position, since JSON allows none after the last element.
    j += std::string("]}") + (ci + 1 < f.components.size() ? "," : "") + "\n";
  }
  j += "    ],\n";
  const auto& b = f.battery;
  std::string parts;
  for (const auto& e : f.life.parts)
    parts += std::string(parts.empty() ? "" : ", ") + "{\"part\": " + json_string(e.limit.part) +
             ", \"min_v\": " + json_number(e.limit.min_volts) + ", \"peak_ma\": " + json_number(e.limit.peak_ma) +
             ", \"life_hours\": " + (e.hours < 0 ? std::string("null") : json_number(e.hours)) + "}";
  j += "    \"battery\": {\"name\": " + json_string(b.name) + ", \"kind\": " + json_string(b.kind) +
       ", \"projected\": " + (f.projected ? "true" : "false") + ", \"capacity_mah\": " + json_number(b.capacity_mah) +
       ", \"self_discharge_per_year\": " + json_number(b.self_discharge_per_year) +
       ", \"self_discharge_ma\": " + json_number(f.life.self_discharge_ma) +
       ", \"at_average_ma\": " + json_number(f.life_at_ma) + ", \"life_hours\": " + json_number(f.life.hours) +
       ", \"life_days\": " + json_number(f.life.hours / 24) + ", \"ended_by\": " + json_string(f.life.ended_by) +
       ", \"cutoff_v\": " + json_number(f.life.cutoff_volts) +
       ", \"delivered_mah\": " + json_number(f.life.delivered_mah) + ", \"parts\": [" + parts +
       "], \"load_limits\": " + json_string(load_limit_text(f)) + ", \"source\": " + json_string(b.source) + "},\n";
  // The run the figures are of: an interrupted one covers only its simulated_s.
  j += "    \"result\": " + json_string(result) + ",\n";
  j += "    \"exit_code\": " + std::to_string(exit_code) + "\n";
  j += "  }\n}\n";
  return j;
}

// Lays out up to four panels over one time axis: temperature, packet counts, the supply voltage if
// it was recorded, and current.
energy::Plot make_run_plot(const RunSeries& s) {
  using Style = energy::PlotSeries::Style;
  using energy::panel;
  using energy::series;
  energy::Plot p;
  p.title = s.result == "passed" ? "sensor node run" : "sensor node run: " + s.result;
  p.x_min = 0;
  // A run that ended at time 0 still gets an axis one second wide, as a range of no width could
  // not be scaled.
  p.x_max = s.end_s > 0 ? s.end_s : 1;

  // The input beside the reading: a firmware that reads or prints wrong shows as a gap.
  energy::PlotPanel temp = panel("temperature (degrees C)", true);
  temp.series.push_back(series("sensor input", "#7f7f7f", Style::Step, 1.5, true));
  temp.series.back().points = s.sensor_input;
  temp.series.push_back(series("temperature read", "#d62728", Style::Points, 1.2, true));
  temp.series.back().points = s.temperature;
  p.panels.push_back(std::move(temp));

  // Turns event times, which must be in ascending order, into a staircase from the origin: events
  // at 2 s and 5 s give (0,0), (2,1), (5,2). Without events only the origin remains.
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

  // svg_text leaves this series empty on a lab supply. The test also guards the call to front() in
  // the next statement.
  if (!s.supply.empty()) {
    energy::PlotPanel supply{"supply at the load (V)", {}, volts_range(s.supply, s.supply.front().second)};
    supply.series.push_back({"at each reading", "#9467bd", Style::Points, s.supply});
    supply.series.back().write_values = true;
    p.panels.push_back(std::move(supply));
  }

  // Each bin's lowest to highest current and its mean: the sends' peaks show at any bin width.
  energy::PlotPanel current = panel("supply current (mA)");
  energy::PlotSeries range = series("min to max per bin", "#ff7f0e", Style::Band, 1.2, true);
  energy::PlotSeries mean = series("mean per bin", "#1f77b4", Style::Step, 1.2, true);
  for (const auto& b : s.current) {
    const double x = to_seconds(b.start);
    // The band's lower edge goes into points and its upper edge into upper, matched by index, so
    // each bin must add one entry to both.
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
  // A lab supply's voltage does not move, so it gets no series and make_run_plot drops the panel.
  if (!board_.config().supply.lab())
    for (const auto& m : power_.conversions()) s.supply.emplace_back(to_seconds(m.time), m.volts);
  s.sent = sent_;
  s.acknowledged = acked_;
  // The trace is read up to the present simulated time, the same instant that ends the axis.
  s.current = trace_.bins(board_.clock().now());
  s.end_s = to_seconds(board_.clock().now());
  s.result = result;
  return energy::render_svg(make_run_plot(s));
}

// Steps evenly through the charge delivered, not through time: 201 points from start_mah to the
// projected end, each turned into days by the constant drain. With 0.9 mA average and 0.1 mA
// self-discharge, 240 mAh past the start is day 10.
LifeSeries life_series(const energy::BatterySpec& b, double start_mah, double average_ma, double peak_ma,
                       const energy::LifeProjection& life, const std::optional<SensorPart>& part, double degrees,
                       double reading_load_ma) {
  LifeSeries out;
  out.battery = b.name;
  out.cutoff_volts = life.cutoff_volts;
  out.ended_by = life.ended_by;
  out.end_days = life.hours / 24;
  const double drain = average_ma + life.self_discharge_ma;
  constexpr int kPoints = 200;
  for (int i = 0; i <= kPoints; ++i) {
    const double q = start_mah + (life.delivered_mah - start_mah) * i / kPoints;
    // With no drain there is no time scale, and every point falls on day 0.
    const double days = drain > 0 ? (q - start_mah) / drain / 24 : 0;
    out.open_circuit.emplace_back(days, b.open_circuit(q));
    out.at_average.emplace_back(days, b.at_load(q, average_ma));
    out.at_peak.emplace_back(days, b.at_load(q, peak_ma));
    // What the firmware prints: the count over 12.4, to a tenth of a degree.
    const double vdda = b.at_load(q, reading_load_ma);
    // With a sensor part, its output is computed and converted at the same sagging supply, so any
    // effect of the voltage on the reading shows. Without one the counts follow from the
    // temperature alone and the curve stays flat.
    const std::uint16_t counts =
        part ? converter_counts(part->output(degrees, vdda).volts, vdda)
             : static_cast<std::uint16_t>(std::lround(degrees * TemperatureSensor::kCountsPerDegree));
    // Counts are whole numbers, so the result carries the converter's step: 23.4 degrees is
    // 290.16, kept as 290, which is 23.387 and prints as 23.4.
    out.reading.emplace_back(days, std::round(counts / TemperatureSensor::kCountsPerDegree * 10) / 10);
  }
  return out;
}

energy::Plot make_life_plot(const LifeSeries& s) {
  using Style = energy::PlotSeries::Style;
  energy::Plot p;
  p.title = "battery life: " + s.battery + ", ended by " + s.ended_by;
  if (s.result != "passed") p.title += " (the run: " + s.result + ")";
  p.x_label = "days from the start of the battery's life";
  p.x_min = 0;
  p.x_max = s.end_days > 0 ? s.end_days : 1;
  // The peak-load curve is expected lowest and sets the bottom of the axis; the open-circuit curve
  // can then raise the top. Both calls include the cut-off, so its line stays inside the panel.
  auto range = volts_range(s.at_peak, s.cutoff_volts);
  range.second = std::max(range.second, volts_range(s.open_circuit, s.cutoff_volts).second);
  energy::PlotPanel volts{"supply at the load (V)", {}, range};
  volts.series.push_back({"open circuit", "#7f7f7f", Style::Line, s.open_circuit});
  volts.series.push_back({"at the average load", "#1f77b4", Style::Line, s.at_average});
  volts.series.push_back({"at the peak load", "#ff7f0e", Style::Line, s.at_peak});
  // Two points at the same voltage draw the cut-off as a level line across the whole axis.
  volts.series.push_back(
      {"cut-off (" + s.ended_by + ")", "#d62728", Style::Line, {{0.0, s.cutoff_volts}, {p.x_max, s.cutoff_volts}}});
  for (auto& series : volts.series) series.write_values = true;
  p.panels.push_back(std::move(volts));
  energy::PlotPanel reading{"reading printed (degrees C)", {}, {}};
  reading.series.push_back({"reading", "#d62728", Style::Step, s.reading});
  reading.series.back().write_values = true;
  p.panels.push_back(std::move(reading));
  return p;
}

std::string RunEnergy::life_svg_text(const std::string& result) const {
  const Figures f = summarize();
  // The temperature at the end of the run is held for the whole life, so any change in the plotted
  // reading comes from the supply.
  const double degrees = board_.config().sensor.degrees_at(board_.clock().now());
  // The supply the converter reads against, taken at the average load.
  auto s = life_series(f.battery, f.start_mah, f.life_at_ma, f.peak_ma, f.life, board_.config().sensor_part, degrees,
                       f.life_at_ma);
  // life_series knows nothing of how the run ended, so the result is added here for make_life_plot
  // to put in the title.
  s.result = result;
  return energy::render_svg(make_life_plot(s));
}

void RunEnergy::report() const {
  // The figures are worked out only when the report was asked for; json_text and the plots do not
  // depend on this option.
  if (options_.report) print(summarize());
}

}  // namespace sim
