// boardsim's command line for both of its modes, a lone board and a fleet. Every option is
// declared once (options.cpp, declare_options) with the modes that take it, its check, its group
// in --help and its default; an option of the other mode is refused with a message saying whose
// it is.
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "energy_report.h"
#include "exit_code.h"

namespace boardsim {

enum class Mode { Board, Fleet };

// Which modes take an option.
enum class Takes { Board, Fleet, Both };

inline constexpr unsigned kMaxNodes = 10000;

// The mode the arguments ask for: a fleet for --fleet FILE or --nodes N with N other than 1.
Mode mode_of(int argc, const char* const* argv);

// What the command line says. Each mode reads the options it takes; the others keep their
// defaults (a given one is refused before the run).
struct Options {
  Mode mode = Mode::Board;

  // Both modes.
  std::string image;  // the positional IMAGE or --elf
  std::optional<unsigned> nodes;
  double seconds = 10.0;
  bool seconds_given = false;                     // by --seconds or --timeout
  std::string seconds_spelling = "--seconds 10";  // as given, for messages: "--timeout 5000"
  std::uint64_t seed = 1;
  double loss = 0.0;
  bool timestamps = false;
  bool no_base = false;
  bool base_no_ack = false;
  bool stats = false;
  bool quiet = false;
  std::string json_path;  // a lone board's summary, a fleet's figures
  std::string plot_path;

  // A lone board.
  bool raw_console = false;
  std::optional<double> temperature;
  std::optional<unsigned> counts;
  std::string profile;
  std::string sensor_part;  // empty: the ideal sensor
  std::string supply = "lab";
  double supply_used = 0;
  std::vector<std::string> base_sends;
  double ber = 0.0;
  double ack_loss = 0.0;
  bool miso_zeros = false;
  bool miso_ones = false;
  std::string spi_log_path, air_log_path, vcd_path, trace_mmio;
  std::uint64_t vcd_limit_mb = 1000;  // 0: no limit
  sim::Picos vcd_timescale = sim::BoardConfig{}.vcd_timescale;
  bool no_fast_forward = false;
  std::string timing = "cycles";  // "cycles" or "instructions"
  std::string report_list = "all";
  std::string scenario_path, serial_log_path, junit_path;
  std::vector<std::string> expect_texts, fail_texts, fault_args;
  int timeout_exit_code = static_cast<int>(ExitCode::TimedOut);
  sim::EnergyOptions energy;  // its plot_path is filled from plot_path
  std::optional<unsigned> gdb_port;
  bool gdb_wait = false;
  bool gdb_on_fail = false;
  bool semihosting = false;
  std::string write_svd;
  bool console_pty = false;
  std::optional<double> realtime;
  std::vector<std::string> snapshot_at;  // SECONDS:FILE
  std::string restore_path;
  std::string from_snapshot;  // a fleet's nodes start from this lone board's snapshot

  // A fleet.
  std::string fleet_file;
  unsigned threads = 0;  // 0: every core the process may run on
  std::int32_t drift_ppm = 5000;
  double boot_spread = 1.0;
  double ratio_every = 10.0;
  std::string console = "none";
};

// Reads the command line into `out`, its mode first. nullopt to go on and run; else the exit
// code, with the reason on stderr or the help on stdout (--help exits 0).
std::optional<ExitCode> parse_command_line(int argc, const char* const* argv, Options& out);

// A bad input, said on stderr after "boardsim: "; the run ends with the code returned, Usage.
ExitCode refuse(const std::string& why);

// One declared option as the table has it: its names ("--seconds,-s"), the modes that take it,
// and whether it is a flag (takes no value).
struct DeclaredOption {
  std::string names;
  Takes takes;
  bool flag;
};
// Every option of both modes, in the order of the table (for tests and for --help).
std::vector<DeclaredOption> declared_options();

}  // namespace boardsim
