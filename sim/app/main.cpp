// boardsim: runs a firmware image on the simulated sensor node board and prints its console as it
// comes, with the base station's reports beside it; with --nodes N or --fleet FILE, a fleet.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "console_pty.h"
#include "energy_report.h"
#include "exit_code.h"
#include "fleet_cli.h"
#include "gdb/server.h"
#include "interrupt.h"
#include "kernel/text_out.h"
#include "options.h"
#include "outcome.h"
#include "pacer.h"
#include "run_files.h"
#include "scenario/duration.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "validate.h"

namespace {

using boardsim::ExitCode;
using boardsim::Options;
using boardsim::refuse;

// Console bytes go out as they come. What the base station and the models report comes between
// console lines, never within one: a report that arrives while a line is under way waits for
// its end. On a terminal stdout and stderr interleave as written, so a model's report on stderr
// would cut the line as surely as a base station's on stdout.
class SideBySide {
 public:
  // `raw`: the console's bytes exactly as sent, and the base station's lines on stderr, so that
  // stdout carries the console alone.
  SideBySide(bool timestamps, bool raw) : timestamps_(timestamps && !raw), raw_(raw) {}

  void console(sim::Picos t, char c) {
    if (c == '\r' && !raw_) return;  // the line feed ends the line on a terminal
    if (at_line_start_ && timestamps_) std::printf("%s ", sim::time_stamp(t).c_str());
    std::fputc(c, stdout);
    at_line_start_ = (c == '\n');
    if (at_line_start_) flush_reports();
    std::fflush(stdout);
  }

  // A line of the base station's, indented beside the console.
  void base_station(const std::string& line) {
    if (raw_)
      hold(stderr, line);
    else
      hold(stdout, std::string(kIndent, ' ') + line);
  }
  // A model's report, on stderr.
  void model(const std::string& line) { hold(stderr, line); }

  void finish() {
    if (!at_line_start_ && !raw_) std::fputc('\n', stdout);
    at_line_start_ = true;
    flush_reports();
  }

 private:
  static constexpr std::size_t kIndent = 48;
  // A line that never ends holds the reports back; beyond this many they go out anyway.
  static constexpr std::size_t kMostHeld = 1000;

  void hold(FILE* stream, std::string line) {
    pending_.push_back({stream, std::move(line)});
    if (at_line_start_ || pending_.size() > kMostHeld) flush_reports();
  }
  void flush_reports() {
    std::fflush(stdout);
    for (const auto& [stream, line] : pending_) {
      std::fprintf(stream, "%s\n", line.c_str());
      std::fflush(stream);
    }
    pending_.clear();
  }

  bool timestamps_, raw_;
  bool at_line_start_ = true;
  std::vector<std::pair<FILE*, std::string>> pending_;
};

// One board's run, step by step: each step that can fail returns the exit code that ends the run.
class LoneBoard {
 public:
  explicit LoneBoard(const Options& options) : o_(options) {}

  std::optional<ExitCode> configure();       // the board, its sensor, air and scenario, from the options
  std::optional<ExitCode> attach_outputs();  // console, reports, logs and traces, the checks, the energy account
  std::optional<ExitCode> start();           // the image, its faults, the debugger, the pty, the pacer
  void run();
  int finish();  // the summary on stderr and the result files; the exit status

 private:
  // A log written as the run goes.
  struct Log {
    std::string option, path;
    std::ofstream stream;
  };

  std::optional<ExitCode> check_files();
  std::string output_error();
  void report_repeats();
  void print_summary(double wall) const;

  const Options& o_;
  std::optional<sim::scenario::Scenario> scenario_;
  std::vector<sim::TimedFault> faults_;
  std::array<bool, sim::kCategoryCount> shown_{};
  bool live_ = false;    // the live options drive the plain run loop; the scenario runner has its own
  bool checks_ = false;  // a scenario or one-line checks: the runner runs the board
  sim::Picos end_ = 0;   // 0: until interrupted

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<SideBySide> out_;
  std::deque<Log> logs_;  // in the order they are checked at the end
  std::vector<boardsim::ResultFile> results_;
  std::unique_ptr<sim::scenario::Runner> runner_;
  std::unique_ptr<sim::RunEnergy> energy_;
  std::unique_ptr<sim::gdb::Server> gdb_;
  std::unique_ptr<ConsolePty> pty_;
  std::optional<Pacer> pacer_;
  std::chrono::steady_clock::time_point wall_start_;
  bool halted_ = false;
  bool interrupted_ = false;  // a stop request ended the run
  boardsim::BoardOutcome outcome_;
};

std::optional<ExitCode> LoneBoard::configure() {
  live_ = o_.gdb_port || o_.console_pty || o_.realtime;
  if (live_ && (!o_.scenario_path.empty() || !o_.expect_texts.empty() || !o_.fail_texts.empty()))
    return refuse(
        "--gdb, --console-pty and --realtime are for a plain run, not with --scenario, "
        "--expect-text or --fail-text");

  if (!o_.scenario_path.empty()) {
    try {
      scenario_ = sim::scenario::load_scenario_file(o_.scenario_path);
    } catch (const sim::scenario::LoadError& e) {
      return refuse(e.what());
    }
  }
  for (const auto& arg : o_.fault_args) {
    std::string error;
    const auto f = sim::scenario::parse_timed_fault(arg, &error);
    if (!f) return refuse(error);
    faults_.push_back(*f);
  }

  sim::BoardConfig config;
  if (o_.temperature) config.sensor = sim::TemperatureSensor::degrees(*o_.temperature);
  if (o_.counts) config.sensor = sim::TemperatureSensor::counts(static_cast<std::uint16_t>(*o_.counts));
  if (!o_.profile.empty()) {
    std::string error;
    auto s = sim::TemperatureSensor::from_profile(o_.profile, &error);
    if (!s) return refuse(error);
    config.sensor = *s;
  }
  config.base_station = !o_.no_base;
  config.base.acknowledge = !o_.base_no_ack;
  for (const auto& arg : o_.base_sends) {
    boardsim::Send parsed;
    if (const auto error = boardsim::parse_send(arg, parsed); !error.empty()) return refuse(error);
    config.base.sends.push_back({parsed.time, {parsed.text.begin(), parsed.text.end()}});
  }
  config.loss_rate = o_.loss;
  config.bit_error_rate = o_.ber;
  config.ack_loss_rate = o_.ack_loss;
  config.seed = o_.seed;
  if (o_.miso_zeros || o_.miso_ones) {
    config.radio_present = false;
    config.absent_radio_miso = o_.miso_zeros ? 0x00 : 0xFF;
  }
  config.vcd_path = o_.vcd_path;
  config.vcd_limit_bytes = o_.vcd_limit_mb * 1000 * 1000;
  config.vcd_timescale = o_.vcd_timescale;
  config.keep_history = false;  // the checks keep what they need; memory stays flat on long runs
  if (scenario_) {
    std::string error;
    if (!scenario_->board.apply(config, &error)) return refuse(o_.scenario_path + ": board: " + error);
  }

  if (o_.report_list == "all") {
    shown_.fill(true);
  } else if (o_.report_list != "none") {
    std::stringstream list(o_.report_list);
    for (std::string name; std::getline(list, name, ',');) {
      const auto c = sim::parse_category(name);
      if (!c)
        return refuse("--report: unknown category '" + name +
                      "' (guest-error, unimplemented, out-of-datasheet, fault, sim-error, info, all, none)");
      shown_[static_cast<std::size_t>(*c)] = true;
    }
  }
  if (o_.quiet)
    for (std::size_t i = 0; i < shown_.size(); ++i)
      shown_[i] = shown_[i] && sim::is_error(static_cast<sim::Category>(i));

  checks_ = scenario_ || !o_.expect_texts.empty() || !o_.fail_texts.empty();
  if (o_.seconds > 0) sim::seconds_to_picos(o_.seconds, end_);  // checked: a time that converts exactly
  // A fault due at or after the run's end would never act: a check of it could only mislead.
  // A scenario without --seconds ends when its steps do, which is known only then.
  if (end_ != 0 && (!scenario_ || o_.seconds_given))
    for (std::size_t i = 0; i < faults_.size(); ++i)
      if (faults_[i].start >= end_)
        return refuse(
            sim::strprintf("--fault '%s' starts at %.6g s, at or after the end of the run (%s): it would never act",
                           o_.fault_args[i].c_str(), sim::to_seconds(faults_[i].start), o_.seconds_spelling.c_str()));

  if (const auto exit = check_files()) return exit;
  board_ = std::make_unique<sim::Board>(config);
  if (!board_->output_error().empty()) return refuse(board_->output_error());
  return std::nullopt;
}

// Before anything is written: no output may be an input or another output, and each must open.
std::optional<ExitCode> LoneBoard::check_files() {
  boardsim::RunFiles files;
  files.input("the image", o_.image);
  files.input("--profile", o_.profile);
  files.input("--scenario", o_.scenario_path);
  if (scenario_ && scenario_->board.profile) files.input("the scenario's profile", *scenario_->board.profile);
  files.output("--serial-log-file", o_.serial_log_path);
  files.output("--spi-log", o_.spi_log_path);
  files.output("--air-log", o_.air_log_path);
  files.output("--vcd", o_.vcd_path);
  files.output("--junit", o_.junit_path);
  files.output("--json", o_.json_path);
  files.output("--energy-json", o_.energy.json_path);
  files.output("--plot", o_.plot_path);
  files.standard_streams();
  if (const auto why = files.overlap(); !why.empty()) return refuse(why);
  if (const auto why = files.probe(); !why.empty()) return refuse(why);
  return std::nullopt;
}

std::optional<ExitCode> LoneBoard::attach_outputs() {
  sim::Board& board = *board_;
  board.cpu().set_fast_forward(!o_.no_fast_forward);
  out_ = std::make_unique<SideBySide>(o_.timestamps, o_.raw_console);

  board.diagnostics().set_sink([this](const sim::Report& r) {
    if (shown_[static_cast<std::size_t>(r.category)]) out_->model(sim::terminal_text(sim::Diagnostics::format(r)));
  });
  board.console_written.connect_forever([this](sim::Picos t, char c) { out_->console(t, c); });
  if (auto* base = board.base_station()) {
    base->packet_received.connect_forever(
        [this](const sim::ReceivedPacket& p) { out_->base_station(sim::format_received_packet(p)); });
    base->packet_sent.connect_forever(
        [this](const sim::SentPacket& p) { out_->base_station(sim::format_sent_packet(p)); });
  }

  // The logs written as the run goes, in the order finish() checks them.
  const auto open_log = [this](const char* option, const std::string& path, std::ios::openmode mode) -> Log* {
    if (path.empty()) return nullptr;
    Log& log = logs_.emplace_back();
    log.option = option;
    log.path = path;
    log.stream.open(path, mode);
    return &log;
  };
  if (auto* log = open_log("--serial-log-file", o_.serial_log_path, std::ios::out | std::ios::binary)) {
    if (!log->stream) return refuse("--serial-log-file: cannot write " + log->path);
    board.console_written.connect_forever([log](sim::Picos, char c) { log->stream.put(c); });
  }
  if (auto* log = open_log("--spi-log", o_.spi_log_path, std::ios::out)) {
    if (!log->stream) return refuse("--spi-log: cannot write " + log->path);
    if (auto* radio = board.radio())
      radio->frame_ended.connect_forever(
          [log](const sim::SpiFrameRecord& f) { log->stream << sim::format_spi_frame(f) << "\n"; });
  }
  if (auto* log = open_log("--air-log", o_.air_log_path, std::ios::out)) {
    if (!log->stream) return refuse("--air-log: cannot write " + log->path);
    board.air().packet_ended.connect_forever(
        [log](const sim::AirEvent& e) { log->stream << sim::format_air_event(e) << "\n"; });
  }

  if (!o_.trace_mmio.empty()) {
    const auto names = board.cpu().router().device_names();
    const auto name = boardsim::match_name(o_.trace_mmio, names);
    if (name.empty()) {
      std::string list;
      for (const auto& n : names) list += n + ", ";
      return refuse("--trace-mmio: no peripheral '" + o_.trace_mmio + "' (" + list + "all)");
    }
    board.cpu().trace_mmio(name, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }

  sim::scenario::RunOptions run_options;
  // A scenario runs until its steps end; --seconds, given, bounds it. The one-line checks alone
  // run for --seconds, as a plain run does.
  if (end_ != 0 && (!scenario_ || o_.seconds_given)) run_options.limit = end_;
  run_options.expect_texts = o_.expect_texts;
  run_options.fail_texts = o_.fail_texts;
  run_options.interrupted = &boardsim::interrupted();
  run_options.output_error = [this] { return output_error(); };
  runner_ = std::make_unique<sim::scenario::Runner>(board, run_options);
  if (o_.energy.wanted()) energy_ = std::make_unique<sim::RunEnergy>(board, o_.energy, end_);

  // The files written at the end, each whatever becomes of the others.
  if (energy_) {
    results_.push_back({"--energy-json", o_.energy.json_path,
                        [this](const boardsim::Verdict& v) { return energy_->json_text(v.result, v.status); }});
    results_.push_back(
        {"--plot", o_.plot_path, [this](const boardsim::Verdict& v) { return energy_->svg_text(v.result); }});
  }
  results_.push_back(
      {"--junit", o_.junit_path, [this](const boardsim::Verdict& v) { return boardsim::board_junit(outcome_, v); }});
  results_.push_back(
      {"--json", o_.json_path, [this](const boardsim::Verdict& v) { return boardsim::board_json(outcome_, v); }});
  return std::nullopt;
}

std::optional<ExitCode> LoneBoard::start() {
  std::string error;
  if (!board_->load(o_.image, &error)) return refuse(error);
  for (const auto& f : faults_) board_->schedule_fault(f);

  if (o_.gdb_port) {
    gdb_ = std::make_unique<sim::gdb::Server>(*board_, stderr);
    if (!gdb_->listen(static_cast<std::uint16_t>(*o_.gdb_port), &error)) return refuse("--gdb: " + error);
    std::fprintf(stderr, "boardsim: gdb: listening on 127.0.0.1:%u\n", gdb_->port());
  }
  if (o_.console_pty) {
    pty_ = std::make_unique<ConsolePty>(*board_);
    if (!pty_->open(&error)) return refuse(error);
    std::fprintf(stderr, "boardsim: console on %s\n", pty_->path().c_str());
  }
  if (o_.realtime) pacer_.emplace(*o_.realtime);
  return std::nullopt;
}

// The first output that failed, "" while none has. A failed output stops the run: nothing more
// of it can be kept. The logs are flushed here, so that a write error shows within a stretch
// of the run rather than when a buffer fills.
std::string LoneBoard::output_error() {
  if (!board_->output_error().empty()) return board_->output_error();
  for (auto& log : logs_) {
    log.stream.flush();
    if (!log.stream) return log.option + ": write error on " + log.path;
  }
  if (std::ferror(stdout)) return "write error on standard output";
  return "";
}

void LoneBoard::run() {
  sim::Board& board = *board_;
  const auto& interrupted = boardsim::interrupted();
  if (gdb_ && o_.gdb_wait) gdb_->wait_for_client(interrupted);
  wall_start_ = std::chrono::steady_clock::now();
  if (checks_) {
    runner_->run(scenario_ ? &*scenario_ : nullptr);
    halted_ = runner_->halted();
  } else {
    // How often a stop request, the debugger, the pty and the pacer are looked at. A batch run
    // takes long steps: every step ends the idle skips, and a second of node life is a few ms of
    // wall time.
    const sim::Picos step = live_ ? 10 * sim::kPicosPerMs : sim::kPicosPerSecond;
    while (!interrupted && (end_ == 0 || board.clock().now() < end_) && output_error().empty()) {
      if (gdb_ && !gdb_->before_run(interrupted)) break;
      if (pty_) pty_->pump();
      if (pacer_) {
        if (gdb_ && gdb_->take_held_flag()) pacer_->restart(board.clock().now());
        pacer_->wait(board.clock().now(), interrupted);
        if (interrupted) break;
      }
      sim::Picos next = board.clock().now() + step;
      if (end_ != 0 && next > end_) next = end_;
      const auto reason = board.run_until(next);
      if (gdb_ && gdb_->after_run(reason)) continue;
      if (reason == sim::Cpu::StopReason::Halted) {
        halted_ = true;
        break;
      }
    }
  }
  if (gdb_ && gdb_->killed()) boardsim::interrupt_by_debugger();
  interrupted_ = interrupted;
}

// The radios' reports held back as repeats, counted at the end.
void LoneBoard::report_repeats() { board_->diagnostics().report_repeats(); }

void LoneBoard::print_summary(double wall) const {
  sim::Board& board = *board_;
  if (pty_ && pty_->dropped() > 0)
    std::fprintf(stderr, "boardsim: console pty: %zu byte(s) dropped, nobody was reading\n", pty_->dropped());
  if (halted_) std::fprintf(stderr, "boardsim: the core halted (see the report above)\n");
  if (interrupted_)
    std::fprintf(stderr, "boardsim: interrupted by %s at %.6f s\n", boardsim::interrupt_cause().c_str(),
                 sim::to_seconds(board.clock().now()));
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
  if (o_.stats) {
    const double sim_s = sim::to_seconds(board.clock().now());
    const auto instructions = board.cpu().instructions();
    std::fprintf(stderr,
                 "stats: simulated %.6f s, %llu instructions, wall %.3f s, %.2f simulated s per wall s, %.1f MIPS, "
                 "%llu instructions fast-forwarded\n",
                 sim_s, static_cast<unsigned long long>(instructions), wall, wall > 0 ? sim_s / wall : 0.0,
                 wall > 0 ? double(instructions) / wall / 1e6 : 0.0,
                 static_cast<unsigned long long>(board.cpu().stats().fast_forwarded));
  }
}

int LoneBoard::finish() {
  if (gdb_) gdb_->finish();
  out_->finish();
  report_repeats();
  print_summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count());
  if (energy_) energy_->report();
  outcome_ = boardsim::judge_board_run(*board_, *runner_, scenario_ ? &*scenario_ : nullptr, checks_, halted_,
                                       interrupted_, o_.timeout_exit_code);
  boardsim::Verdict& verdict = outcome_.verdict;
  // Every file written is checked: the logs, the waveform and the console here, the results as
  // they are written. A write error fails the run, and the result files say so.
  const auto failed = [&](const std::string& why) {
    std::fprintf(stderr, "boardsim: %s\n", why.c_str());
    verdict.output_failed(why);
  };
  for (auto& log : logs_) {
    log.stream.close();
    if (!log.stream) failed(log.option + ": write error on " + log.path);
  }
  if (!board_->close_outputs()) failed(board_->output_error());
  // A reader that left (SIGPIPE) has stopped the run: what it did not read is no write error.
  const bool reader_left = interrupted_ && boardsim::interrupt_signal() == SIGPIPE;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !reader_left) failed("write error on standard output");
  boardsim::write_results(results_, verdict);
  return verdict.status;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a stop request during the set-up ends the run at its start, results written.
  boardsim::catch_interrupts();
  Options options;
  if (const auto exit = boardsim::parse_command_line(argc, argv, options)) return boardsim::exit_status(*exit);
  if (options.mode == boardsim::Mode::Fleet) return boardsim::run_fleet(options);

  LoneBoard board(options);
  if (const auto exit = board.configure()) return boardsim::exit_status(*exit);
  if (const auto exit = board.attach_outputs()) return boardsim::exit_status(*exit);
  if (const auto exit = board.start()) return boardsim::exit_status(*exit);
  board.run();
  return board.finish();
}
