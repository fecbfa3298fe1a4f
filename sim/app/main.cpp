// boardsim: runs a firmware image on the simulated sensor node board and prints its console as it
// comes, with the base station's reports beside it.
#include <CLI/CLI.hpp>

#include <atomic>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "console_pty.h"
#include "gdb/server.h"
#include "outcome.h"
#include "pacer.h"
#include "scenario/duration.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "energy_report.h"
#include "validate.h"
#include "fleet_cli.h"

namespace {

std::atomic<bool> interrupted{false};

void on_sigint(int) { interrupted = true; }
const std::atomic<bool>& interrupted_flag() { return interrupted; }

// A check of validate.h as a CLI11 validator.
// CLI11 puts the option's name before the message itself.
CLI::Validator checked(std::string (*check)(std::string_view, std::string_view)) {
  return CLI::Validator([check](std::string& text) { return check("", text); }, "", "");
}

// Console bytes go out as they come; a base station report that arrives in the middle of a
// console line waits for its end so that the two never mix within one line.
class SideBySide {
 public:
  explicit SideBySide(bool timestamps) : timestamps_(timestamps) {}

  void console(sim::Picos t, char c) {
    if (c == '\r') return;  // the line feed ends the line on a terminal; --raw keeps every byte
    if (at_line_start_ && timestamps_) std::printf("[%12.6f s] ", sim::to_seconds(t));
    std::fputc(c, stdout);
    at_line_start_ = (c == '\n');
    if (at_line_start_) flush_reports();
    std::fflush(stdout);
  }

  void report(const std::string& line) {
    pending_.push_back(line);
    if (at_line_start_) flush_reports();
  }

  void finish() {
    if (!at_line_start_) std::fputc('\n', stdout);
    at_line_start_ = true;
    flush_reports();
  }

 private:
  void flush_reports() {
    for (const auto& r : pending_) std::printf("%48s%s\n", "", r.c_str());
    pending_.clear();
    std::fflush(stdout);
  }

  bool timestamps_;
  bool at_line_start_ = true;
  std::vector<std::string> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto fleet_exit = boardsim::maybe_run_fleet(argc, argv)) return *fleet_exit;
  CLI::App app{"Runs a firmware image on the simulated STM32L432 sensor node board."};

  std::string image;
  double seconds = 10.0;
  bool timestamps = false;
  bool raw_console = false;
  std::optional<double> temperature;
  std::optional<unsigned> counts;
  std::string profile;
  bool no_base = false;
  bool base_no_ack = false;
  std::vector<std::string> base_sends;
  double loss = 0.0;
  double ber = 0.0;
  double ack_loss = 0.0;
  std::uint64_t seed = 1;
  bool miso_zeros = false;
  bool miso_ones = false;
  std::string spi_log_path;
  std::string air_log_path;
  std::string vcd_path;
  std::string trace_mmio;
  bool stats = false;
  bool quiet_diag = false;
  bool no_fast_forward = false;
  unsigned nodes = 1;

  app.add_option("image", image, "firmware ELF file")->required()->check(CLI::ExistingFile);
  app.add_option("--nodes", nodes, "nodes on one air; more than 1 runs a fleet (see --nodes 2 --help)")
      ->check(CLI::Range(1u, 1u));
  app.add_option("--seconds,-s", seconds, "simulated seconds to run; 0 runs until interrupted")
      ->check(checked(boardsim::check_seconds));
  app.add_flag("--timestamps,-t", timestamps, "prefix console lines with the simulated time");
  app.add_flag("--raw", raw_console, "write console bytes exactly as sent, carriage returns included");
  auto* opt_temp = app.add_option("--temperature", temperature, "sensor: constant temperature in degrees")
                      ->check(checked(boardsim::check_temperature));
  auto* opt_counts = app.add_option("--counts", counts, "sensor: constant converter counts (0 to 4095)")
                         ->check(CLI::Range(0u, 4095u));
  auto* opt_profile = app.add_option("--profile", profile, "sensor: time profile file, lines \"seconds degrees\"")
                          ->check(CLI::ExistingFile);
  opt_temp->excludes(opt_counts)->excludes(opt_profile);
  opt_counts->excludes(opt_profile);
  app.add_flag("--no-base-station", no_base, "no base station on the air (nothing acknowledges)");
  app.add_flag("--base-no-ack", base_no_ack, "the base station listens but does not acknowledge");
  app.add_option("--base-send", base_sends, "the base station sends TEXT to the node at SECONDS (SECONDS:TEXT)");
  app.add_option("--loss", loss, "probability that a packet is lost on the air")
      ->check(checked(boardsim::check_probability));
  app.add_option("--ber", ber, "bit error rate on the air")
      ->check(checked(boardsim::check_probability));
  app.add_option("--ack-loss", ack_loss, "probability that an acknowledgement (only) is lost on the air")
      ->check(checked(boardsim::check_probability));
  app.add_option("--seed", seed, "seed of the air's loss and bit errors")->check(checked(boardsim::check_seed));
  auto* opt_zeros = app.add_flag("--no-radio-miso-zeros", miso_zeros, "no radio: its data line reads all zeros");
  auto* opt_ones = app.add_flag("--no-radio-miso-ones", miso_ones, "no radio: its data line reads all ones");
  opt_zeros->excludes(opt_ones);
  app.add_option("--spi-log", spi_log_path, "write a decoded log of every SPI frame to FILE");
  app.add_option("--air-log", air_log_path, "write a log of every air event to FILE");
  app.add_option("--vcd", vcd_path, "write a bit-level waveform (CSN SCK MOSI MISO CE IRQ USART2_TX) to FILE");
  app.add_option("--trace-mmio", trace_mmio, "log every register access of one peripheral (or 'all') to stderr");
  app.add_flag("--stats", stats, "print simulated time, instructions and speed at the end");
  app.add_flag("--no-fast-forward", no_fast_forward,
               "run every instruction of idle loops too (the reference the fast-forward must match)");
  app.add_flag("--quiet", quiet_diag, "print only errors (guest-error, fault, sim-error) as they come");
  std::string report_list = "all";
  app.add_option("--report", report_list,
                 "categories of model reports to print as they come, comma-separated: guest-error (guest), "
                 "unimplemented (unimp), out-of-datasheet (datasheet), fault, sim-error (sim), info; 'all' or 'none'")
      ->capture_default_str();
  std::string scenario_path, serial_log_path, junit_path, json_path;
  std::vector<std::string> expect_texts, fail_texts, fault_args;
  int timeout_exit_code = 42;
  app.add_option("--scenario", scenario_path, "run the steps of a scenario file (YAML)");
  app.add_option("--expect-text", expect_texts, "pass when every such text has been seen on the console");
  app.add_option("--fail-text", fail_texts, "fail as soon as this text is seen on the console");
  app.add_option("--timeout-exit-code", timeout_exit_code, "exit code when a timeout ends an expectation")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--serial-log-file", serial_log_path, "write the console's bytes, exactly as sent, to FILE");
  app.add_option("--junit", junit_path, "write JUnit XML results (one test case per step or check) to FILE");
  app.add_option("--json", json_path, "write a JSON summary of the run to FILE");
  app.add_option("--fault", fault_args, "inject a fault: KIND[:PARAM]@START[+DURATION], e.g. no-ack@2s+3s");
  sim::EnergyOptions energy_options;
  sim::add_energy_options(app, energy_options);
  std::optional<unsigned> gdb_port;
  bool gdb_wait = false;
  bool console_pty = false;
  std::optional<double> realtime;
  auto* opt_gdb = app.add_option("--gdb", gdb_port, "serve a debugger (GDB's remote protocol) on 127.0.0.1:PORT; "
                                                    "0 picks a free port and prints it")
                      ->check(CLI::Range(0u, 65535u));
  app.add_flag("--gdb-wait", gdb_wait, "hold the core at the reset vector until a debugger attaches")->needs(opt_gdb);
  app.add_flag("--console-pty", console_pty, "connect USART2 both ways to a new pseudo-terminal (its path is printed)");
  app.add_option("--realtime", realtime, "hold simulated time to the wall clock, FACTOR times as fast (default 1)")
      ->expected(0, 1)
      ->default_str("1")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  const bool seconds_given = app.count("--seconds") > 0;
  // The live options drive the plain run loop; the scenario runner has its own.
  const bool live = gdb_port || console_pty || realtime;
  if (live && (!scenario_path.empty() || !expect_texts.empty() || !fail_texts.empty())) {
    std::cerr << "boardsim: --gdb, --console-pty and --realtime are for a plain run, not with --scenario, "
                 "--expect-text or --fail-text\n";
    return kExitUsage;
  }

  std::optional<sim::scenario::Scenario> scenario;
  if (!scenario_path.empty()) {
    try {
      scenario = sim::scenario::load_scenario_file(scenario_path);
    } catch (const sim::scenario::LoadError& e) {
      std::cerr << "boardsim: " << e.what() << "\n";
      return kExitUsage;
    }
  }
  std::vector<sim::TimedFault> faults;
  for (const auto& arg : fault_args) {
    std::string error;
    const auto f = sim::scenario::parse_timed_fault(arg, &error);
    if (!f) {
      std::cerr << "boardsim: " << error << "\n";
      return kExitUsage;
    }
    faults.push_back(*f);
  }

  sim::BoardConfig config;
  if (temperature) config.sensor = sim::TemperatureSensor::degrees(*temperature);
  if (counts) config.sensor = sim::TemperatureSensor::counts(static_cast<std::uint16_t>(*counts));
  if (!profile.empty()) {
    std::string error;
    auto s = sim::TemperatureSensor::from_profile(profile, &error);
    if (!s) {
      std::cerr << "boardsim: " << error << "\n";
      return kExitUsage;
    }
    config.sensor = *s;
  }
  config.base_station = !no_base;
  config.base.acknowledge = !base_no_ack;
  for (const auto& arg : base_sends) {
    boardsim::Send parsed;
    if (const auto error = boardsim::parse_send(arg, parsed); !error.empty()) {
      std::cerr << "boardsim: " << error << "\n";
      return kExitUsage;
    }
    config.base.sends.push_back({parsed.time, {parsed.text.begin(), parsed.text.end()}});
  }
  config.loss_rate = loss;
  config.bit_error_rate = ber;
  config.ack_loss_rate = ack_loss;
  config.seed = seed;
  if (miso_zeros || miso_ones) {
    config.radio_present = false;
    config.absent_radio_miso = miso_zeros ? 0x00 : 0xFF;
  }
  config.vcd_path = vcd_path;
  config.keep_history = false;  // the checks keep what they need; memory stays flat on long runs
  if (scenario) {
    std::string error;
    if (!scenario->board.apply(config, &error)) {
      std::cerr << "boardsim: " << scenario_path << ": board: " << error << "\n";
      return kExitUsage;
    }
  }

  std::array<bool, sim::kCategoryCount> shown{};
  if (report_list == "all") {
    shown.fill(true);
  } else if (report_list != "none") {
    std::stringstream list(report_list);
    for (std::string name; std::getline(list, name, ',');) {
      const auto c = sim::parse_category(name);
      if (!c) {
        std::cerr << "boardsim: --report: unknown category '" << name
                  << "' (guest-error, unimplemented, out-of-datasheet, fault, sim-error, info, all, none)\n";
        return kExitUsage;
      }
      shown[static_cast<std::size_t>(*c)] = true;
    }
  }
  if (quiet_diag)
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = shown[i] && sim::is_error(static_cast<sim::Category>(i));

  sim::Board board(config);
  if (!board.output_error().empty()) {
    std::cerr << "boardsim: " << board.output_error() << "\n";
    return kExitUsage;
  }
  board.cpu().set_fast_forward(!no_fast_forward);
  SideBySide out(timestamps && !raw_console);

  board.diagnostics().set_sink([&](const sim::Report& r) {
    if (!shown[static_cast<std::size_t>(r.category)]) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", sim::Diagnostics::format(r).c_str());
  });
  if (raw_console) {
    board.console_written.connect_forever([](sim::Picos, char c) {
      std::fputc(c, stdout);
      std::fflush(stdout);
    });
  } else {
    board.console_written.connect_forever([&](sim::Picos t, char c) { out.console(t, c); });
  }
  if (auto* base = board.base_station()) {
    base->packet_received.connect_forever([&](const sim::ReceivedPacket& p) {
      // In raw mode stdout carries the console's bytes alone.
      if (raw_console)
        std::fprintf(stderr, "%s\n", sim::format_received_packet(p).c_str());
      else
        out.report(sim::format_received_packet(p));
    });
  }

  std::ofstream spi_log, air_log, serial_log;
  if (!serial_log_path.empty()) {
    serial_log.open(serial_log_path, std::ios::binary);
    if (!serial_log) {
      std::cerr << "boardsim: cannot write " << serial_log_path << "\n";
      return kExitUsage;
    }
    board.console_written.connect_forever([&](sim::Picos, char c) { serial_log.put(c); });
  }
  if (!spi_log_path.empty()) {
    spi_log.open(spi_log_path);
    if (!spi_log) {
      std::cerr << "boardsim: cannot write " << spi_log_path << "\n";
      return kExitUsage;
    }
    if (auto* radio = board.radio())
      radio->frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { spi_log << sim::format_spi_frame(f) << "\n"; });
  }
  if (!air_log_path.empty()) {
    air_log.open(air_log_path);
    if (!air_log) {
      std::cerr << "boardsim: cannot write " << air_log_path << "\n";
      return kExitUsage;
    }
    board.air().packet_ended.connect_forever([&](const sim::AirEvent& e) { air_log << sim::format_air_event(e) << "\n"; });
  }
  if (!trace_mmio.empty()) {
    const auto names = board.cpu().router().device_names();
    const auto name = boardsim::match_name(trace_mmio, names);
    if (name.empty()) {
      std::string list;
      for (const auto& n : names) list += n + ", ";
      std::cerr << "boardsim: --trace-mmio: no peripheral '" << trace_mmio << "' (" << list << "all)\n";
      return 2;
    }
    board.cpu().trace_mmio(name, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }

  const bool checks = scenario || !expect_texts.empty() || !fail_texts.empty();
  sim::Picos end = 0;  // checked above: 0 or a time that converts exactly
  if (seconds > 0) sim::seconds_to_picos(seconds, end);
  sim::scenario::RunOptions run_options;
  // A scenario runs until its steps end; --seconds, given, bounds it. The one-line checks alone
  // run for --seconds, as a plain run does.
  if (end != 0 && (!scenario || seconds_given)) run_options.limit = end;
  run_options.expect_texts = expect_texts;
  run_options.fail_texts = fail_texts;
  run_options.interrupted = &interrupted_flag();
  sim::scenario::Runner runner(board, run_options);
  std::unique_ptr<sim::RunEnergy> energy;
  if (energy_options.wanted()) energy = std::make_unique<sim::RunEnergy>(board, energy_options, end);

  std::string error;
  if (!board.load(image, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return kExitUsage;
  }
  for (const auto& f : faults) board.schedule_fault(f);

  std::unique_ptr<sim::gdb::Server> gdb;
  if (gdb_port) {
    gdb = std::make_unique<sim::gdb::Server>(board, stderr);
    if (!gdb->listen(static_cast<std::uint16_t>(*gdb_port), &error)) {
      std::cerr << "boardsim: --gdb: " << error << "\n";
      return kExitUsage;
    }
    std::fprintf(stderr, "boardsim: gdb: listening on 127.0.0.1:%u\n", gdb->port());
  }
  std::unique_ptr<ConsolePty> pty;
  if (console_pty) {
    pty = std::make_unique<ConsolePty>(board);
    if (!pty->open(&error)) {
      std::cerr << "boardsim: " << error << "\n";
      return kExitUsage;
    }
    std::fprintf(stderr, "boardsim: console on %s\n", pty->path().c_str());
  }
  std::optional<Pacer> pacer;
  if (realtime) pacer.emplace(*realtime);

  std::signal(SIGINT, on_sigint);
  if (gdb && gdb_wait && !gdb->wait_for_client(interrupted)) interrupted = true;
  const auto wall_start = std::chrono::steady_clock::now();
  // How often Ctrl-C, the debugger, the pty and the pacer are looked at. A batch run takes long
  // steps: every step ends the idle skips, and a second of node life is a few ms of wall time.
  const sim::Picos step = live ? 10 * sim::kPicosPerMs : sim::kPicosPerSecond;
  bool halted = false;
  // An output that fails stops the run: nothing more of it can be kept.
  const auto output_failed = [&] {
    return !board.output_error().empty() || (spi_log.is_open() && !spi_log) || (air_log.is_open() && !air_log) ||
           std::ferror(stdout);
  };
  if (checks) {
    runner.run(scenario ? &*scenario : nullptr);
    halted = runner.halted();
  }
  while (!checks && !interrupted && (end == 0 || board.clock().now() < end) && !output_failed()) {
    if (gdb && !gdb->before_run(interrupted)) break;
    if (pty) pty->pump();
    if (pacer) {
      if (gdb && gdb->take_held_flag()) pacer->restart(board.clock().now());
      pacer->wait(board.clock().now());
    }
    sim::Picos next = board.clock().now() + step;
    if (end != 0 && next > end) next = end;
    const auto reason = board.run_until(next);
    if (gdb && gdb->after_run(reason)) continue;
    if (reason == sim::Cpu::StopReason::Halted) {
      halted = true;
      break;
    }
  }
  if (gdb) gdb->finish();
  out.finish();
  // Every file written is checked: the logs, the waveform and the results when the run is summed
  // up (finish_run), the console on stdout here.
  std::vector<std::string> write_errors;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_errors.push_back("write error on standard output");
  board.diagnostics().report_repeats();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  if (pty && pty->dropped() > 0)
    std::fprintf(stderr, "boardsim: console pty: %zu byte(s) dropped, nobody was reading\n", pty->dropped());
  if (halted) std::fprintf(stderr, "boardsim: the core halted (see the report above)\n");
  if (interrupted) std::fprintf(stderr, "boardsim: interrupted\n");
  if (auto* base = board.base_station()) {
    std::fprintf(stderr, "boardsim: base station received %zu packet(s)\n", base->received_count());
  }
  std::string summary;
  for (std::size_t i = 0; i < sim::kCategoryCount; ++i) {
    const auto c = static_cast<sim::Category>(i);
    if (c == sim::Category::Info || board.diagnostics().count(c) == 0) continue;
    summary += (summary.empty() ? "" : ", ") + std::to_string(board.diagnostics().count(c)) + " " +
               std::string(sim::category_name(c));
  }
  if (!summary.empty()) std::fprintf(stderr, "boardsim: reports: %s\n", summary.c_str());
  if (stats) {
    const double sim_s = sim::to_seconds(board.clock().now());
    const auto instructions = board.cpu().instructions();
    std::fprintf(stderr,
                 "stats: simulated %.6f s, %llu instructions, wall %.3f s, %.2f simulated s per wall s, %.1f MIPS, "
                 "%llu instructions fast-forwarded\n",
                 sim_s, static_cast<unsigned long long>(instructions), wall, wall > 0 ? sim_s / wall : 0.0,
                 wall > 0 ? double(instructions) / wall / 1e6 : 0.0,
                 static_cast<unsigned long long>(board.cpu().stats().fast_forwarded));
  }
  for (const auto& e : write_errors) std::fprintf(stderr, "boardsim: %s\n", e.c_str());
  if (energy && !energy->finish()) return kExitUsage;
  Outputs outputs;
  outputs.junit_path = junit_path;
  outputs.json_path = json_path;
  outputs.streams = {{&serial_log, serial_log_path}, {&spi_log, spi_log_path}, {&air_log, air_log_path}};
  const int code = finish_run(board, runner, scenario ? &*scenario : nullptr, checks, halted, timeout_exit_code, outputs);
  return write_errors.empty() ? code : kExitUsage;
}
