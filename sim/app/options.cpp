#include "options.h"

#include <deque>
#include <iostream>
#include <sstream>
#include <type_traits>

#include "kernel/text_out.h"
#include "validate.h"

namespace boardsim {
namespace {

constexpr const char* kFleetHow = "--nodes N with N above 1, or --fleet FILE";

// What --help says of an option: one text, or one for each mode when its meaning differs.
struct Help {
  Help(const char* both) : board(both), fleet(both) {}  // implicit: a plain text is the common case
  Help(const char* board_text, const char* fleet_text) : board(board_text), fleet(fleet_text) {}
  const char* board;
  const char* fleet;
};

// The checks as CLI11 runs them, the range shown in --help. CLI11 puts the option's name before
// the reason. A whole number is handed on as plain digits, since CLI11's own conversion reads
// "010" as octal and "0x10" as hex.
CLI::Validator real(Real rule) {
  return CLI::Validator([rule](std::string& text) { return check_real("", text, rule); }, range_of(rule), "");
}
CLI::Validator whole(Whole rule) {
  return CLI::Validator(
      [rule](std::string& text) {
        std::string error = check_whole("", text, rule);
        if (error.empty()) text = std::to_string(*parse_whole(text));
        return error;
      },
      range_of(rule), "");
}
// A console text to look for: an empty one matches nowhere, so the check could never decide.
CLI::Validator console_text(const char* never) {
  return CLI::Validator(
      [never](std::string& text) { return text.empty() ? std::string("an empty text ") + never : std::string(); }, "",
      "");
}
// A time step; handed on as its picoseconds.
CLI::Validator time_step() {
  return CLI::Validator(
      [](std::string& text) {
        sim::Picos step = 0;
        std::string error = parse_time_step("", text, step);
        if (error.empty()) text = std::to_string(step);
        return error;
      },
      "1, 10 or 100 of ps, ns, us, ms, s", "");
}
CLI::Validator plot_file() {
  return CLI::Validator([](std::string& text) { return sim::plot_path_error(text); }, "", "");
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// A stand-in for an option of the other mode, added once every option of this mode is (so that
// it takes only names this mode left free: "--json" is both the lone board's summary and the
// fleet's figures). It takes as many values as the option it stands for, so that the command
// line splits the same way, and refuses the run when given.
struct StandIn {
  enum class Kind { Flag, Value, Values } kind = Kind::Value;
  std::string names;
  Takes takes = Takes::Both;
  int min_values = -1, max_values = -1;  // -1: the kind's own
  CLI::Option* option = nullptr;
  std::string name;  // in the message (CLI11 names no hidden option)
};

// An option as declared: the option itself, or the stand-in of one this mode does not take.
// Links between options hold only where both are taken.
struct Declared {
  CLI::Option* option;
  StandIn* stand_in;

  Declared& excludes(const Declared& other) {
    if (option && other.option) option->excludes(other.option);
    return *this;
  }
  Declared& needs(const Declared& other) {
    if (option && other.option) option->needs(other.option);
    return *this;
  }
  Declared& expected(int min, int max) {
    if (option) option->expected(min, max);
    if (stand_in) stand_in->min_values = min, stand_in->max_values = max;
    return *this;
  }
  Declared& required() {
    if (option) option->required();
    return *this;
  }
  Declared& default_text(const std::string& text) {
    if (option) option->default_str(text);
    return *this;
  }
  Declared& show_default() {
    if (option) option->capture_default_str();
    return *this;
  }
};

// Declares options on one mode's App; those of the other mode become stand-ins (finish()).
class Table {
 public:
  Table(CLI::App& app, Mode mode) : app_(app), mode_(mode) {}

  // The group in --help of the options declared next.
  void group(const char* name) { group_ = name; }

  template <class T>
  Declared value(Takes takes, const std::string& names, T& into, Help help, std::optional<CLI::Validator> check = {}) {
    declared_.push_back({names, takes, false});
    if (!here(takes)) return stand_in(is_vector<T>::value ? StandIn::Kind::Values : StandIn::Kind::Value, names, takes);
    auto* o = app_.add_option(names, into, text(help))->group(group_);
    if (check) o->transform(*check);
    return {o, nullptr};
  }

  Declared flag(Takes takes, const std::string& names, bool& into, Help help) {
    declared_.push_back({names, takes, true});
    if (!here(takes)) return stand_in(StandIn::Kind::Flag, names, takes);
    return {app_.add_flag(names, into, text(help))->group(group_), nullptr};
  }

  // Adds the stand-ins, after the last declaration.
  void finish() {
    for (auto& s : stand_ins_) {
      std::string free;
      for (const auto& n : split(s.names))
        if (!app_.get_option_no_throw(n)) free += (free.empty() ? "" : ",") + n;
      if (free.empty()) continue;
      s.name = split(free).front();
      switch (s.kind) {
        case StandIn::Kind::Flag: s.option = app_.add_flag(free, flag_sinks_.emplace_back()); break;
        case StandIn::Kind::Value: s.option = app_.add_option(free, text_sinks_.emplace_back()); break;
        case StandIn::Kind::Values: s.option = app_.add_option(free, vector_sinks_.emplace_back()); break;
      }
      if (s.min_values >= 0) s.option->expected(s.min_values, s.max_values);
      s.option->group("");  // not in this mode's --help
    }
  }

  // Why the run is refused: the first option given that this mode does not take; "" when none.
  std::string refused() const {
    for (const auto& s : stand_ins_) {
      if (!s.option || s.option->count() == 0) continue;
      if (s.takes == Takes::Fleet) return s.name + " is for a fleet (" + kFleetHow + "), not a lone board";
      return s.name + " is for a lone board, not a fleet (" + kFleetHow + ")";
    }
    return "";
  }

  const std::vector<DeclaredOption>& declared() const { return declared_; }

 private:
  bool here(Takes takes) const { return takes == Takes::Both || (takes == Takes::Board) == (mode_ == Mode::Board); }
  const char* text(const Help& help) const { return mode_ == Mode::Board ? help.board : help.fleet; }
  Declared stand_in(StandIn::Kind kind, const std::string& names, Takes takes) {
    StandIn& s = stand_ins_.emplace_back();
    s.kind = kind;
    s.names = names;
    s.takes = takes;
    return {nullptr, &s};
  }

  static std::vector<std::string> split(const std::string& names) {
    std::vector<std::string> out;
    std::stringstream in(names);
    for (std::string n; std::getline(in, n, ',');) out.push_back(n);
    return out;
  }

  CLI::App& app_;
  Mode mode_;
  std::string group_ = "Options";
  std::vector<DeclaredOption> declared_;
  std::deque<StandIn> stand_ins_;
  std::deque<std::string> text_sinks_;
  std::deque<std::vector<std::string>> vector_sinks_;
  std::deque<bool> flag_sinks_;
};

constexpr Real kIntervalRule(0, 1e6, "seconds");

// Every option of both modes. A new one: a field in Options, a line here with the modes that
// take it and its check; the mode's run reads the field.
void declare_options(Table& t, Options& o) {
  const Takes both = Takes::Both, board = Takes::Board, fleet = Takes::Fleet;

  t.group("Run");
  t.value(both, "image", o.image, {"firmware ELF file", "firmware ELF file (the default image of every node)"},
          CLI::ExistingFile)
      .required();
  t.value(both, "--nodes", o.nodes,
          {"nodes on one air; more than 1 runs a fleet (see --nodes 2 --help)", "number of nodes"},
          whole(Whole(1, kMaxNodes)));
  t.value(fleet, "--fleet", o.fleet_file,
          "nodes one a line: node [image=F] [temperature=C|counts=N|profile=F] [boot=S] [ppm=P]", CLI::ExistingFile);
  t.value(both, "--seconds,-s", o.seconds, "simulated seconds to run; 0 runs until interrupted", real(kSecondsRule));
  t.value(fleet, "--threads", o.threads, "host threads; the run is the same for any number", whole(Whole(1, 256)));
  t.flag(both, "--timestamps,-t", o.timestamps,
         {"prefix console lines with the simulated time", "prefix printed lines with the simulated time"});
  t.flag(board, "--raw", o.raw_console, "write console bytes exactly as sent, carriage returns included");
  t.flag(board, "--no-fast-forward", o.no_fast_forward,
         "run every instruction of idle loops too (the reference the fast-forward must match)");

  t.group("Sensor");
  auto temperature =
      t.value(board, "--temperature", o.temperature, "sensor: constant temperature in degrees", real(kTemperatureRule));
  auto counts =
      t.value(board, "--counts", o.counts, "sensor: constant converter counts (0 to 4095)", whole(Whole(0, 4095)));
  auto profile =
      t.value(board, "--profile", o.profile, "sensor: time profile file, lines \"seconds degrees\"", CLI::ExistingFile);
  temperature.excludes(counts).excludes(profile);
  counts.excludes(profile);

  t.group("Nodes");
  t.value(fleet, "--drift-ppm", o.drift_ppm, "clock errors are drawn from -P..+P ppm (default: the MSI's +-0.5 %)",
          whole(Whole(0, 100000)));
  t.value(fleet, "--boot-spread", o.boot_spread, "boot delays are drawn from 0..S seconds", real(kIntervalRule));

  t.group("Air and base station");
  t.flag(both, "--no-base-station", o.no_base,
         {"no base station on the air (nothing acknowledges)", "no base station on the air"});
  t.flag(both, "--base-no-ack", o.base_no_ack, "the base station listens but does not acknowledge");
  t.value(board, "--base-send", o.base_sends, "the base station sends TEXT to the node at SECONDS (SECONDS:TEXT)");
  t.value(both, "--loss", o.loss, "probability that a packet is lost on the air", real(kProbabilityRule));
  t.value(board, "--ber", o.ber, "bit error rate on the air", real(kProbabilityRule));
  t.value(board, "--ack-loss", o.ack_loss, "probability that an acknowledgement (only) is lost on the air",
          real(kProbabilityRule));
  t.value(both, "--seed", o.seed,
          {"seed of the air's loss and bit errors", "seed of the clock errors, boot delays and the air's losses"},
          whole(kSeedRule));
  auto zeros = t.flag(board, "--no-radio-miso-zeros", o.miso_zeros, "no radio: its data line reads all zeros");
  auto ones = t.flag(board, "--no-radio-miso-ones", o.miso_ones, "no radio: its data line reads all ones");
  zeros.excludes(ones);

  t.group("Output");
  t.value(fleet, "--console", o.console, "consoles to print: a node number, 'all' or 'none'");
  t.value(fleet, "--ratio-every", o.ratio_every, "seconds between delivery ratio lines (0: none)", real(kIntervalRule));
  t.value(board, "--spi-log", o.spi_log_path, "write a decoded log of every SPI frame to FILE");
  t.value(board, "--air-log", o.air_log_path, "write a log of every air event to FILE");
  t.value(board, "--vcd", o.vcd_path, "write a bit-level waveform (CSN SCK MOSI MISO CE IRQ USART2_TX) to FILE");
  t.value(board, "--vcd-limit", o.vcd_limit_mb,
          "the waveform ends when it would grow past MB megabytes (about 13 KB a simulated second), the run goes "
          "on; a report says when it passes a tenth of it. 0: no limit (the report comes at 100 MB)",
          whole(Whole(0, 1000 * 1000)))
      .show_default();
  t.value(board, "--vcd-timescale", o.vcd_timescale,
          "the waveform's time step; edges are written rounded down to it. The default keeps every edge "
          "exact: they lie on the core's 12.5 ns cycle. At 100ns the SPI clock's edges (50 ns apart) merge",
          time_step())
      .default_text("100ps");
  t.value(board, "--trace-mmio", o.trace_mmio, "log every register access of one peripheral (or 'all') to stderr");
  t.flag(both, "--stats", o.stats,
         {"print simulated time, instructions and speed at the end",
          "print wall time, speed, synchronisations, resident memory and the host time of the steps at the end"});
  t.flag(both, "--quiet", o.quiet,
         {"print only errors (guest-error, fault, sim-error) as they come",
          "print only errors (guest-error, fault, sim-error) from the models"});
  t.value(board, "--report", o.report_list,
          "categories of model reports to print as they come, comma-separated: guest-error (guest), "
          "unimplemented (unimp), out-of-datasheet (datasheet), fault, sim-error (sim), info; 'all' or 'none'")
      .show_default();
  t.value(fleet, "--fleet-json,--json", o.json_path, "write the figures as JSON (object \"fleet\") to FILE");
  t.value(both, "--plot", o.plot_path,
          {"write an SVG plot of the run to FILE (.svg): temperature read, packets sent and acknowledged, "
           "failures, supply current",
           "write an SVG plot to FILE (.svg): the base station's delivery ratio per --ratio-every interval "
           "and cumulative, packets sent and delivered per interval"},
          plot_file());

  t.group("Checks and results");
  t.value(board, "--scenario", o.scenario_path, "run the steps of a scenario file (YAML)");
  t.value(board, "--expect-text", o.expect_texts, "pass when every such text has been seen on the console",
          console_text("is never seen, so the run could never pass"));
  t.value(board, "--fail-text", o.fail_texts, "fail as soon as this text is seen on the console",
          console_text("is never seen, so it could never fail the run"));
  t.value(board, "--timeout-exit-code", o.timeout_exit_code, "exit code when a timeout ends an expectation",
          whole(Whole(0, 255)))
      .show_default();
  t.value(board, "--serial-log-file", o.serial_log_path, "write the console's bytes, exactly as sent, to FILE");
  t.value(board, "--junit", o.junit_path, "write JUnit XML results (one test case per step or check) to FILE");
  // The same name as the fleet's --fleet-json, for what a lone board sums up.
  t.value(board, "--json", o.json_path, "write a JSON summary of the run to FILE");
  t.value(board, "--fault", o.fault_args, "inject a fault: KIND[:PARAM]@START[+DURATION], e.g. no-ack@2s+3s");

  t.group("Energy");
  t.flag(board, "--energy", o.energy.report,
         "print the node's supply charge at the end: average current, charge per loop pass, share of each "
         "component and state, battery life");
  t.value(board, "--battery-mah", o.energy.battery_mah,
          "battery capacity for --energy in mAh (default: 2xAA alkaline, 2500 mAh)",
          real(Real(0, 1e9, "mAh").excluding_min()));
  t.value(board, "--energy-json", o.energy.json_path,
          "write the --energy figures as JSON (an \"energy\" object) to FILE");

  t.group("Live");
  auto gdb = t.value(board, "--gdb", o.gdb_port,
                     "serve a debugger (GDB's remote protocol) on 127.0.0.1:PORT; 0 picks a free port and prints it",
                     whole(Whole(0, 65535)));
  t.flag(board, "--gdb-wait", o.gdb_wait, "hold the core at the reset vector until a debugger attaches").needs(gdb);
  t.flag(board, "--console-pty", o.console_pty,
         "connect USART2 both ways to a new pseudo-terminal (its path is printed)");
  // A wall-clock wait is kept in nanoseconds: a factor below 0.01 could wait past its range.
  t.value(board, "--realtime", o.realtime, "hold simulated time to the wall clock, FACTOR times as fast (default 1)",
          real(Real(0.01, 1e6, "times as fast as the wall clock")))
      .expected(0, 1)
      .default_text("1");
}

const char* description(Mode mode) {
  return mode == Mode::Board ? "Runs a firmware image on the simulated STM32L432 sensor node board."
                             : "Runs many simulated sensor nodes on one air with one base station.";
}

}  // namespace

ExitCode refuse(const std::string& why) {
  std::cerr << "boardsim: " << sim::terminal_text(why) << "\n";  // it may quote a file's text
  return ExitCode::Usage;
}

Mode mode_of(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fleet" || a.rfind("--fleet=", 0) == 0) return Mode::Fleet;
    if (a == "--nodes") return i + 1 >= argc || std::string(argv[i + 1]) != "1" ? Mode::Fleet : Mode::Board;
    if (a.rfind("--nodes=", 0) == 0) return a != "--nodes=1" ? Mode::Fleet : Mode::Board;
  }
  return Mode::Board;
}

std::optional<ExitCode> parse_command_line(int argc, const char* const* argv, Options& out) {
  out.mode = mode_of(argc, argv);
  CLI::App app{description(out.mode)};
  Table table(app, out.mode);
  declare_options(table, out);
  table.finish();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? ExitCode::Passed : ExitCode::Usage;
  }
  if (const auto why = table.refused(); !why.empty()) return refuse(why);
  out.seconds_given = app.count("--seconds") > 0;
  out.energy.plot_path = out.plot_path;
  return std::nullopt;
}

std::vector<DeclaredOption> declared_options() {
  CLI::App app;
  Options unused;
  Table table(app, Mode::Board);
  declare_options(table, unused);
  return table.declared();
}

}  // namespace boardsim
