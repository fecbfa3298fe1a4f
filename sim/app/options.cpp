#include "options.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <type_traits>

#include "board/faults.h"
#include "kernel/text_out.h"
#include "validate.h"
#include "version.h"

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

// What --help shows of an option besides its text, in one layout for all: the value's name after
// the option, and after the text its default and the range it takes.
struct HelpExtra {
  std::string value_name;
  std::string default_text;
  std::string range;
};
using HelpExtras = std::map<const CLI::Option*, HelpExtra>;

// The checks as CLI11 runs them. CLI11 puts the option's name before the reason. A whole number
// is handed on as plain digits, since CLI11's own conversion reads "010" as octal and "0x10" as hex.
struct Check {
  CLI::Validator validator;
  std::string range;  // for --help; "" when the check is not a range
};
Check real(Real rule) {
  return {CLI::Validator([rule](std::string& text) { return check_real("", text, rule); }, "", ""), range_of(rule)};
}
Check whole(Whole rule) {
  return {CLI::Validator(
              [rule](std::string& text) {
                std::string error = check_whole("", text, rule);
                if (error.empty()) text = std::to_string(*parse_whole(text));
                return error;
              },
              "", ""),
          range_of(rule)};
}
// A console text to look for: an empty one matches nowhere, so the check could never decide.
Check console_text(const char* never) {
  return {
      CLI::Validator(
          [never](std::string& text) { return text.empty() ? std::string("an empty text ") + never : std::string(); },
          "", ""),
      ""};
}
// A time step; handed on as its picoseconds.
Check time_step() {
  return {CLI::Validator(
              [](std::string& text) {
                sim::Picos step = 0;
                std::string error = parse_time_step("", text, step);
                if (error.empty()) text = std::to_string(step);
                return error;
              },
              "", ""),
          "1, 10 or 100 of ps, ns, us, ms, s"};
}
// One of a few words; the error lists them.
Check one_of(std::vector<std::string> words) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i)
    list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return {CLI::Validator(
              [words, list](std::string& text) {
                for (const auto& w : words)
                  if (text == w) return std::string();
                return "\"" + text + "\" is not " + list;
              },
              "", ""),
          list};
}
Check plot_file() {
  return {CLI::Validator([](std::string& text) { return sim::plot_path_error(text); }, "", ""), ""};
}
// A file to read: its path with the system's reason when it cannot be, or "is a directory".
Check existing_file() {
  return {CLI::Validator(
              [](std::string& path) {
                std::error_code ec;
                const auto st = std::filesystem::status(path, ec);
                if (ec || !std::filesystem::exists(st))
                  return path + ": " + (ec ? ec.message() : std::string("No such file or directory"));
                if (std::filesystem::is_directory(st)) return path + ": is a directory, not a file";
                return std::string();
              },
              "", ""),
          ""};
}

// A default as --help shows it: numbers plainly, texts as they are; nothing for what has none.
template <class T>
std::string default_of(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return "";
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream o;
    o << v;
    return o.str();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    return "";  // optional, lists: no default
  }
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
  std::string name;   // in the message (CLI11 names no hidden option)
  std::string group;  // its group in --help, which says why the other mode has no use for it
};

// Why a fleet does without a lone board's option, by the option's group.
std::string why_not_in_a_fleet(const std::string& group) {
  if (group == "Sensor and air")
    return "a fleet's sensors are set per node in --fleet FILE, and its air takes --loss and --seed";
  if (group == "Faults") return "faults act on one board";
  if (group == "Checks") return "checks follow one console";
  if (group == "Debugging") return "a debugger, a terminal or the wall clock serves one board";
  if (group == "Energy") return "the energy account follows one node";
  if (group == "Outputs") return "it records one board's console, buses or pins";
  return "it acts on one board";
}

// An option as declared: the option itself, or the stand-in of one this mode does not take.
// Links between options hold only where both are taken.
struct Declared {
  CLI::Option* option;
  StandIn* stand_in;
  HelpExtra* extra;
  Mode mode;

  Declared& excludes(const Declared& other) {
    if (option && other.option) option->excludes(other.option);
    return *this;
  }
  Declared& needs(const Declared& other) {
    if (option && other.option) option->needs(other.option);
    return *this;
  }
  Declared& required() {
    if (option) option->required();
    return *this;
  }
  // What --help names the value (after the option) and its default, when not the field's.
  Declared& value_name(const std::string& name) {
    if (extra) extra->value_name = name;
    return *this;
  }
  // The default as --help shows it; `fleet`, when given, is the fleet's.
  Declared& default_text(const std::string& board, std::optional<std::string> fleet = {}) {
    if (extra) extra->default_text = mode == Mode::Fleet && fleet ? *fleet : board;
    return *this;
  }
  Declared& range_text(const char* text) {
    if (extra) extra->range = text;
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
  Declared value(Takes takes, const std::string& names, T& into, Help help, std::optional<Check> check = {}) {
    declared_.push_back({names, takes, false});
    if (!here(takes)) return stand_in(is_vector<T>::value ? StandIn::Kind::Values : StandIn::Kind::Value, names, takes);
    auto* o = app_.add_option(names, into, text(help))->group(group_);
    HelpExtra& extra = extras_[o];
    extra.value_name = "VALUE";
    extra.default_text = default_of(into);
    if (check) {
      o->transform(check->validator);
      extra.range = check->range;
    }
    return {o, nullptr, &extra, mode_};
  }

  Declared flag(Takes takes, const std::string& names, bool& into, Help help) {
    declared_.push_back({names, takes, true});
    if (!here(takes)) return stand_in(StandIn::Kind::Flag, names, takes);
    auto* o = app_.add_flag(names, into, text(help))->group(group_);
    return {o, nullptr, &extras_[o], mode_};
  }

  // A flag that may carry a value after '=' only ("--realtime", "--realtime=2"), so that it never
  // takes the next argument (the image) as its value. `flag_value` is what the flag alone means.
  Declared flag_with_value(Takes takes, const std::string& names, double& into, const char* flag_value, Help help,
                           Check check) {
    declared_.push_back({names, takes, true});
    if (!here(takes)) return stand_in(StandIn::Kind::Flag, names, takes);
    auto* o = app_.add_flag(names + "{" + flag_value + "}", into, text(help))->group(group_);
    o->transform(check.validator);
    HelpExtra& extra = extras_[o];
    extra.value_name = "[=F]";
    extra.default_text = flag_value;
    extra.range = check.range;
    return {o, nullptr, &extra, mode_};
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
      return s.name + " is for a lone board, not a fleet (" + kFleetHow + "): " + why_not_in_a_fleet(s.group);
    }
    return "";
  }

  const std::vector<DeclaredOption>& declared() const { return declared_; }
  const HelpExtras& extras() const { return extras_; }

 private:
  bool here(Takes takes) const { return takes == Takes::Both || (takes == Takes::Board) == (mode_ == Mode::Board); }
  const char* text(const Help& help) const { return mode_ == Mode::Board ? help.board : help.fleet; }
  Declared stand_in(StandIn::Kind kind, const std::string& names, Takes takes) {
    StandIn& s = stand_ins_.emplace_back();
    s.kind = kind;
    s.names = names;
    s.takes = takes;
    s.group = group_;
    return {nullptr, &s, nullptr, mode_};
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
  HelpExtras extras_;
  std::deque<StandIn> stand_ins_;
  std::deque<std::string> text_sinks_;
  std::deque<std::vector<std::string>> vector_sinks_;
  std::deque<bool> flag_sinks_;
};

constexpr Real kIntervalRule(0, 1e6, "seconds");

// The values parsed into something other than their field, put in place after the parse.
struct Parsed {
  std::string elf;
  std::optional<double> timeout_ms;
  double realtime = 1;
};

// Every option of both modes. A new one: a field in Options, a line here with the modes that
// take it and its check; the mode's run reads the field.
void declare_options(Table& t, Options& o, Parsed& p) {
  const Takes both = Takes::Both, board = Takes::Board, fleet = Takes::Fleet;

  t.group("Run");
  // Required but for --write-svd (parse_command_line says so).
  t.value(both, "image", o.image,
          {"the firmware ELF file (or --elf)", "the firmware ELF file of every node (or --elf)"}, existing_file())
      .value_name("");
  t.value(both, "--elf", p.elf, "the firmware ELF file, as Wokwi's command line gives it", existing_file())
      .value_name("FILE");
  t.value(both, "--nodes", o.nodes,
          {"nodes on one air; more than 1 runs a fleet (see --nodes 2 --help)",
           "number of nodes (with --fleet: as many as the file names)"},
          whole(Whole(1, kMaxNodes)))
      .value_name("N")
      .default_text("1", "");
  auto seconds =
      t.value(both, "--seconds,-s", o.seconds, "simulated seconds to run", real(kSecondsRule)).value_name("S");
  auto timeout = t.value(both, "--timeout", p.timeout_ms,
                         "simulated milliseconds to run, as Wokwi's command line counts them (instead of --seconds)",
                         real(Real(kMinSeconds * 1e3, kMaxSeconds * 1e3, "ms").or_zero("run until interrupted")))
                     .value_name("MS")
                     .default_text("10000, as --seconds 10");
  seconds.excludes(timeout);
  t.flag(both, "--timestamps,-t", o.timestamps,
         {"put the simulated time before each console line", "put the simulated time before each printed line"});
  t.flag(board, "--raw", o.raw_console, "write the console's bytes exactly as sent, carriage returns included");
  t.flag(board, "--no-fast-forward", o.no_fast_forward,
         "run every instruction of idle loops too (the reference the fast-forward must match)");
  t.value(both, "--timing", o.timing,
          "how the core's time passes: cycles (the Cortex-M4's instruction timings, exception entry and return, "
          "flash and bus wait states) or instructions (one cycle each, nothing else)",
          one_of({"cycles", "instructions"}))
      .value_name("KIND")
      .default_text(o.timing);

  t.group("Sensor and air");
  auto temperature =
      t.value(board, "--temperature", o.temperature, "the sensor reads a constant temperature", real(kTemperatureRule))
          .value_name("C")
          .default_text(default_of(sim::kDefaultDegrees))
          .range_text("any number of degrees; past the sensor's scale it reads 0 or full scale");
  auto counts =
      t.value(board, "--counts", o.counts, "the sensor reads constant converter counts", whole(Whole(0, 4095)))
          .value_name("N");
  auto profile = t.value(board, "--profile", o.profile, "the sensor follows a time profile: lines \"seconds degrees\"",
                         existing_file())
                     .value_name("FILE");
  temperature.excludes(counts).excludes(profile);
  counts.excludes(profile);
  t.value(board, "--sensor", o.sensor_part,
          "the sensor part on PA0: tmp35, tmp36 or tmp37, read against the supply (the default: an ideal sensor "
          "read at the firmware's 12.4 counts a degree whatever the supply)")
      .value_name("PART");
  t.flag(both, "--no-base-station", o.no_base,
         {"no base station on the air (nothing acknowledges)", "no base station on the air"});
  t.flag(both, "--base-no-ack", o.base_no_ack, "the base station listens but does not acknowledge");
  t.value(board, "--base-send", o.base_sends,
          "the base station sends TEXT (1 to 32 characters) to the node at S seconds; repeatable")
      .value_name("S:TEXT");
  t.value(both, "--loss", o.loss, "probability that a packet is lost on the air", real(kProbabilityRule))
      .value_name("P");
  t.value(board, "--ber", o.ber, "bit error rate on the air", real(kProbabilityRule)).value_name("P");
  t.value(board, "--ack-loss", o.ack_loss, "probability that an acknowledgement (only) is lost on the air",
          real(kProbabilityRule))
      .value_name("P");
  t.value(both, "--seed", o.seed,
          {"seed of the air's losses and bit errors", "seed of the clock errors, boot delays and the air's losses"},
          whole(kSeedRule))
      .value_name("N");
  auto zeros = t.flag(board, "--no-radio-miso-zeros", o.miso_zeros, "no radio: its data line reads all zeros");
  auto ones = t.flag(board, "--no-radio-miso-ones", o.miso_ones, "no radio: its data line reads all ones");
  zeros.excludes(ones);

  t.group("Faults");
  static const std::string fault_help =
      "inject a fault from START for DURATION (or to the end), e.g. no-ack@2s+3s, air-ber:0.01@2s; repeatable. "
      "KIND: " +
      sim::fault_kind_list();
  t.value(board, "--fault", o.fault_args, fault_help.c_str()).value_name("KIND[:PARAM]@START[+DURATION]");

  t.group("Outputs");
  t.value(board, "--serial-log-file", o.serial_log_path, "write the console's bytes, exactly as sent, to FILE")
      .value_name("FILE");
  t.value(board, "--spi-log", o.spi_log_path, "write a decoded log of every SPI frame to FILE").value_name("FILE");
  t.value(board, "--air-log", o.air_log_path, "write a log of every air event to FILE").value_name("FILE");
  t.value(board, "--vcd", o.vcd_path, "write a bit-level waveform (CSN SCK MOSI MISO CE IRQ USART2_TX) to FILE")
      .value_name("FILE");
  t.value(board, "--vcd-timescale", o.vcd_timescale,
          "the waveform's time step, edges rounded down to it; the default keeps every edge exact (they lie on the "
          "core's 12.5 ns cycle); at 100ns the SPI clock's edges, 50 ns apart, merge",
          time_step())
      .value_name("STEP")
      .default_text("100ps");
  t.value(board, "--vcd-limit", o.vcd_limit_mb,
          "the waveform ends when it would grow past MB megabytes (about 13 KB a simulated second) and the run goes "
          "on; a report says when it passes a tenth of it. 0: no limit (the report comes at 100 MB)",
          whole(Whole(0, 1000 * 1000)))
      .value_name("MB");
  t.value(board, "--trace-mmio", o.trace_mmio,
          "print every register access of one peripheral (e.g. SPI1, USART2; 'all': every one) on stderr")
      .value_name("DEVICE");
  t.value(board, "--json", o.json_path, "write a JSON summary of the run to FILE").value_name("FILE");
  t.value(both, "--plot", o.plot_path,
          {"write an SVG plot of the run to FILE (.svg): temperature read and the sensor's input, packets sent and "
           "acknowledged, failures, supply current",
           "write an SVG plot to FILE (.svg): the base station's delivery ratio per --ratio-every interval and "
           "cumulative, packets sent and delivered per interval"},
          plot_file())
      .value_name("FILE");
  t.flag(both, "--stats", o.stats,
         {"print simulated time, instructions and speed at the end",
          "print wall time, speed, synchronisations, resident memory and the host time of the steps at the end"});
  t.flag(both, "--quiet", o.quiet,
         {"print only errors (guest-error, fault, sim-error) as they come",
          "print only errors (guest-error, fault, sim-error) from the models"});
  t.value(board, "--report", o.report_list,
          "the categories of model reports to print as they come, comma-separated: guest-error (guest), "
          "unimplemented (unimp), out-of-datasheet (datasheet), fault, sim-error (sim), info; 'all' or 'none'")
      .value_name("LIST");

  t.group("Checks");
  t.value(board, "--scenario", o.scenario_path, "run the steps of a scenario file (YAML)").value_name("FILE");
  t.value(board, "--expect-text", o.expect_texts, "pass when every such text has been seen on the console",
          console_text("is never seen, so the run could never pass"))
      .value_name("TEXT");
  t.value(board, "--fail-text", o.fail_texts, "fail as soon as this text is seen on the console",
          console_text("is never seen, so it could never fail the run"))
      .value_name("TEXT");
  t.value(board, "--timeout-exit-code", o.timeout_exit_code, "the exit code when a timeout ends an expectation",
          whole(Whole(0, 255)))
      .value_name("N");
  t.value(board, "--junit", o.junit_path, "write JUnit XML results (one test case per step or check) to FILE")
      .value_name("FILE");

  t.group("Debugging");
  auto gdb = t.value(board, "--gdb", o.gdb_port,
                     "serve a debugger (GDB's remote protocol) on 127.0.0.1:PORT; 0 picks a free port and prints it. "
                     "Without --seconds the run lasts until the debugger kills it or Ctrl-C",
                     whole(Whole(0, 65535)))
                 .value_name("PORT");
  t.flag(board, "--gdb-wait", o.gdb_wait, "hold the core at the reset vector until a debugger attaches").needs(gdb);
  t.flag(board, "--gdb-on-fail", o.gdb_on_fail,
         "when a step or check fails or the core halts, hold the core there and wait for a debugger on --gdb's port")
      .needs(gdb);
  t.flag(board, "--semihosting", o.semihosting,
         "serve Arm semihosting (BKPT 0xAB): the console on stdin and stdout, the program's exit ends the run with "
         "its status");
  t.value(both, "--snapshot-at", o.snapshot_at,
          {"save the whole board to FILE when its clock reaches SECONDS (at the end of the instructions running "
           "then); the run goes on",
           "save the whole fleet (every node, the air, the base station and the figures) to FILE when it reaches "
           "SECONDS; the run goes on"})
      .value_name("SECONDS:FILE");
  t.value(both, "--restore", o.restore_path,
          {"start from a snapshot (--snapshot-at, the debugger's monitor snapshot save) of this image on a board "
           "configured alike; --seconds is then the time on the board's clock at which the run ends",
           "go on from a fleet's --snapshot-at file, with the same nodes and fleet options; --seconds is then "
           "the fleet's time at which the run ends"},
          existing_file())
      .value_name("FILE");
  t.value(board, "--write-svd", o.write_svd,
          "write a CMSIS-SVD description of the simulated MCU's registers to FILE and exit (no image needed)")
      .value_name("FILE");
  t.flag(board, "--console-pty", o.console_pty,
         "connect USART2 both ways to a new pseudo-terminal (its path is printed)");
  // A wall-clock wait is kept in nanoseconds: a factor below 0.01 could wait past its range.
  t.flag_with_value(board, "--realtime", p.realtime, "1",
                    "hold simulated time to the wall clock; --realtime=F runs F times as fast",
                    real(Real(0.01, 1e6, "times the wall clock's pace")));

  t.group("Energy");
  t.flag(board, "--energy", o.energy.report,
         "print the node's supply charge at the end: average current, charge per loop pass, share of each "
         "component and state, battery life");
  t.value(board, "--battery-mah", o.energy.battery_mah,
          "the rated capacity of the battery --energy works the life out for (the default: the --supply battery's; "
          "on a lab supply, 2xAA alkaline, 2500 mAh)",
          real(Real(0, 1e9, "mAh").excluding_min()))
      .value_name("C");
  t.value(board, "--supply", o.supply,
          "what powers the node: 2xaa (alkaline), cr2032, lab (3.0 V) or lab:VOLTS; a battery's voltage follows the "
          "charge drawn and dips under the load")
      .value_name("KIND");
  t.value(board, "--supply-used", o.supply_used, "the charge the battery had delivered before the run",
          real(Real(0, 1e9, "mAh")))
      .value_name("MAH");
  t.value(board, "--energy-json", o.energy.json_path, "write the --energy figures as JSON (an \"energy\" object)")
      .value_name("FILE");
  t.value(board, "--life-plot", o.energy.life_plot_path,
          "write an SVG plot of the battery's life to FILE (.svg): the voltage at the load and the reading printed, "
          "day by day at the run's average current",
          plot_file())
      .value_name("FILE");

  t.group("Fleet");
  t.value(fleet, "--fleet", o.fleet_file,
          "the nodes one a line: node [image=F] [temperature=C|counts=N|profile=F] [boot=S] [ppm=P]", existing_file())
      .value_name("FILE");
  t.value(fleet, "--threads", o.threads, "host threads; the run is the same for any number", whole(Whole(1, 256)))
      .value_name("N")
      .default_text("every core this process may run on");
  t.value(fleet, "--drift-ppm", o.drift_ppm, "clock errors are drawn from -P..+P ppm (the default: the MSI's +-0.5 %)",
          whole(Whole(0, 100000)))
      .value_name("P");
  t.value(fleet, "--boot-spread", o.boot_spread, "boot delays are drawn from 0..S seconds", real(kIntervalRule))
      .value_name("S");
  t.value(fleet, "--ratio-every", o.ratio_every, "seconds between delivery ratio lines (0: none)", real(kIntervalRule))
      .value_name("S");
  t.value(fleet, "--from-snapshot", o.from_snapshot,
          "start every node from one lone board's --snapshot-at FILE taken after its boot line, instead of booting: "
          "node i at its boot offset (drawn as a booting fleet's) plus FILE's time, with its own sensor and radio "
          "name; its clock error applies from then on (FILE's boot ran at the nominal clock) and the boot's "
          "reports are not shown. With --restore: the FILE the saved fleet had",
          existing_file())
      .value_name("FILE");
  t.value(fleet, "--console", o.console, "the consoles to print: a node number, 'all' or 'none'").value_name("WHICH");
  t.value(fleet, "--fleet-json,--json", o.json_path, "write the figures as JSON (object \"fleet\") to FILE")
      .value_name("FILE");
}

const char* description(Mode mode) {
  return mode == Mode::Board ? "Runs a firmware image on the simulated STM32L432 sensor node board."
                             : "Runs many simulated sensor nodes on one air with one base station.";
}

// --help in one layout for both modes: the option and its value's name, then its text, wrapped,
// with its default and range in brackets at the end.
class HelpLayout : public CLI::Formatter {
 public:
  explicit HelpLayout(const HelpExtras& extras) : extras_(extras) { column_width(kNameWidth); }

  // The usage, then each group with its options (the image first, in its group), a blank line
  // between groups, then the footer.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out = app->get_description() + "\nUsage: " + std::filesystem::path(name).filename().string() +
                      " IMAGE [OPTIONS]   (or: --elf IMAGE)\n";
    for (const auto& group : app->get_groups()) {
      if (group.empty()) continue;
      const auto opts = app->get_options([&](const CLI::Option* o) { return o->get_group() == group; });
      if (opts.empty()) continue;
      out += "\n" + group + ":\n";
      for (const auto* o : opts) out += make_option(o, o->get_positional());
    }
    return out + "\n" + app->get_footer() + "\n";
  }

  std::string make_option(const CLI::Option* o, bool positional) const override {
    const std::string name = "  " + make_option_name(o, positional) + make_option_opts(o);
    return wrapped(name, make_option_desc(o));
  }
  std::string make_option_name(const CLI::Option* o, bool positional) const override {
    if (positional) return o->get_name(true, false) == "image" ? "IMAGE" : o->get_name(true, false);
    std::string names;
    for (const auto& s : o->get_snames()) names += "-" + s + ", ";
    for (const auto& l : o->get_lnames()) names += "--" + l + ", ";
    return names.substr(0, names.size() - 2);
  }
  std::string make_option_opts(const CLI::Option* o) const override {
    const auto it = extras_.find(o);
    if (it == extras_.end() || it->second.value_name.empty()) return "";
    return (it->second.value_name.front() == '[' ? "" : " ") + it->second.value_name;
  }
  std::string make_option_desc(const CLI::Option* o) const override {
    std::string text = o->get_description();
    std::vector<std::string> notes;
    if (const auto it = extras_.find(o); it != extras_.end()) {
      if (!it->second.default_text.empty()) notes.push_back("default " + it->second.default_text);
      if (!it->second.range.empty()) notes.push_back(it->second.range);
    }
    std::string links;
    for (const auto* x : o->get_excludes()) links += (links.empty() ? "not with " : ", ") + x->get_name();
    if (!links.empty()) notes.push_back(links);
    for (const auto* n : o->get_needs()) notes.push_back("needs " + n->get_name());
    if (!notes.empty()) {
      text += " [";
      for (std::size_t i = 0; i < notes.size(); ++i) text += (i ? "; " : "") + notes[i];
      text += "]";
    }
    return text;
  }

 private:
  static constexpr std::size_t kNameWidth = 34, kWidth = 116;

  // The name, then the text from the name column on, wrapped at words.
  static std::string wrapped(const std::string& name, const std::string& text) {
    std::string out = name;
    std::size_t col = name.size();
    if (col + 1 > kNameWidth) {
      out += "\n";
      col = 0;
    }
    out += std::string(kNameWidth - col, ' ');
    col = kNameWidth;
    std::istringstream words(text);
    bool first = true;
    for (std::string w; words >> w; first = false) {
      if (!first && col + 1 + w.size() > kWidth) {
        out += "\n" + std::string(kNameWidth, ' ');
        col = kNameWidth;
      } else if (!first) {
        out += ' ';
        ++col;
      }
      out += w;
      col += w.size();
    }
    return out + "\n";
  }

  const HelpExtras& extras_;
};

// The option names of both modes, for suggestions.
std::vector<std::string> every_option_name() {
  std::vector<std::string> names;
  for (const auto& d : declared_options()) {
    std::stringstream in(d.names);
    for (std::string n; std::getline(in, n, ',');)
      if (n.rfind("--", 0) == 0) names.push_back(n);
  }
  for (const char* n : {"--help", "--version"}) names.emplace_back(n);
  return names;
}

// Edits (insert, delete, replace, swap two neighbours) from a to b.
std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The first argument that looks like an option (--NAME, --NAME=VALUE) and is none of this mode's,
// with the nearest option of either mode; "" when every one is known. Arguments after "--" are
// not options.
std::string unknown_option(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a.rfind("--", 0) != 0 || a.size() < 3) continue;
    const std::string name = a.substr(0, a.find('='));
    if (name == "--help" || name == "--version" || app.get_option_no_throw(name)) continue;
    std::string best;
    std::size_t best_d = 3;  // more edits than this is not a slip
    for (const auto& n : every_option_name())
      if (const std::size_t d = distance(name, n); d < best_d) best_d = d, best = n;
    return "unknown option " + name + (best.empty() ? " (--help lists them)" : "; did you mean " + best + "?");
  }
  return "";
}

// "--realtime 2": the factor goes after '=', so that an image never passes for one.
std::string realtime_with_a_space(int argc, const char* const* argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--realtime") continue;
    const std::string next = argv[i + 1];
    std::error_code ec;
    if (parse_number(next) && !std::filesystem::exists(next, ec))
      return "--realtime takes its factor after '=': --realtime=" + next +
             " (alone, --realtime is the wall clock's pace)";
  }
  return "";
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
  Parsed parsed;
  declare_options(table, out, parsed);
  table.finish();
  app.formatter(std::make_shared<HelpLayout>(table.extras()));
  app.set_help_flag("-h,--help", "print this help and exit")->group("Help");
  app.set_version_flag("--version", version_text(), "print the version, Unicorn's and the build's, and exit");
  app.get_option("--version")->group("Help");
  app.footer(out.mode == Mode::Board ? "A fleet's options: boardsim IMAGE --nodes 2 --help. The README has the rest."
                                     : "A lone board's options: boardsim IMAGE --help. The README has the rest.");
  if (const auto why = realtime_with_a_space(argc, argv); !why.empty()) return refuse(why);
  if (const auto why = unknown_option(app, argc, argv); !why.empty()) return refuse(why);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExcludesError& e) {
    // CLI11 says "--seconds excludes --timeout".
    std::string what = e.what();
    if (const auto at = what.find(" excludes "); at != std::string::npos)
      what = what.substr(0, at) + " and " + what.substr(at + 10) + " exclude each other: give one";
    return refuse(what);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? ExitCode::Passed : ExitCode::Usage;
  }
  if (const auto why = table.refused(); !why.empty()) return refuse(why);
  if (!parsed.elf.empty() && !out.image.empty())
    return refuse("the image is given twice: " + out.image + " and --elf " + parsed.elf + "; give one");
  if (!parsed.elf.empty()) out.image = parsed.elf;
  if (out.image.empty() && out.write_svd.empty())
    return refuse("no firmware image: boardsim IMAGE [options], or --elf IMAGE");
  out.seconds_given = app.count("--seconds") > 0;
  if (out.seconds_given) out.seconds_spelling = "--seconds " + app["--seconds"]->as<std::string>();
  if (parsed.timeout_ms) {
    out.seconds = *parsed.timeout_ms / 1e3;
    out.seconds_given = true;
    out.seconds_spelling = "--timeout " + app["--timeout"]->as<std::string>();
  }
  if (out.mode == Mode::Board && app.count("--realtime") > 0) out.realtime = parsed.realtime;
  out.energy.plot_path = out.plot_path;
  return std::nullopt;
}

std::vector<DeclaredOption> declared_options() {
  CLI::App app;
  Options unused;
  Parsed parsed;
  Table table(app, Mode::Board);
  declare_options(table, unused, parsed);
  return table.declared();
}

}  // namespace boardsim
