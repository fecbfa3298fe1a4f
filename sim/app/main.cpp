// boardsim: runs a firmware image on the simulated sensor node board and prints its console as it
// comes, with the base station's reports beside it; with --nodes N or --fleet FILE, a fleet.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "console_pty.h"
#include "cortexm/semihosting.h"
#include "debugging.h"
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
#include "run_snapshots.h"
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

  // Whether the next console byte starts a line: a restored run goes on where the saved one was.
  bool& at_line_start() { return at_line_start_; }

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
  // One stretch of the run to `t` with the debugger served before it and its stops held (the
  // scenario runner's and the plain loop's); nullopt when the run is to end.
  std::optional<sim::Cpu::StopReason> run_stretch(sim::Picos t);
  // The board run to `t`, saved on the way at each --snapshot-at time it passes.
  sim::Cpu::StopReason run_board(sim::Picos t);
  std::vector<boardsim::ExtraState> extra_state();
  std::vector<boardsim::OutputMark> output_marks();
  bool run_failed() const;
  void hold_for_debugger();
  // A log written as the run goes.
  struct Log {
    std::string option, path;
    sim::OutFile stream;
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
  std::unique_ptr<boardsim::ConsoleHost> console_host_;
  std::unique_ptr<sim::Semihosting> semihosting_;
  std::unique_ptr<ConsolePty> pty_;
  std::optional<Pacer> pacer_;
  std::chrono::steady_clock::time_point wall_start_;
  std::vector<boardsim::SnapshotAt> snapshots_;  // in time order
  boardsim::BootWatch boot_;
  std::size_t next_snapshot_ = 0;
  std::string snapshot_error_;
  bool halted_ = false;
  bool interrupted_ = false;  // a stop request ended the run
  boardsim::BoardOutcome outcome_;
};

std::optional<ExitCode> LoneBoard::configure() {
  live_ = o_.gdb_port || o_.console_pty || o_.realtime;
  if ((o_.console_pty || o_.realtime) &&
      (!o_.scenario_path.empty() || !o_.expect_texts.empty() || !o_.fail_texts.empty()))
    return refuse(
        "--console-pty and --realtime are for a plain run, not with --scenario, --expect-text or --fail-text");

  if (!o_.scenario_path.empty()) {
    try {
      scenario_ = sim::scenario::load_scenario_file(o_.scenario_path);
    } catch (const sim::scenario::LoadError& e) {
      return refuse(e.what());
    }
  }
  for (const auto& arg : o_.snapshot_at) {
    boardsim::SnapshotAt at;
    if (const auto error = boardsim::parse_snapshot_at(arg, at); !error.empty()) return refuse(error);
    snapshots_.push_back(at);
  }
  std::stable_sort(snapshots_.begin(), snapshots_.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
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
  if (!o_.sensor_part.empty()) {
    std::string error;
    config.sensor_part = sim::sensor_part_by_name(o_.sensor_part, &error);
    if (!config.sensor_part) return refuse("--sensor: " + error);
  }
  {
    std::string error;
    auto supply = sim::energy::supply_by_name(o_.supply, &error);
    if (!supply) return refuse("--supply: " + error);
    if (o_.supply_used > 0 && supply->lab()) return refuse("--supply-used: a lab supply does not run down");
    if (!supply->lab() && o_.supply_used >= supply->capacity_mah)
      return refuse(sim::strprintf("--supply-used: %g mAh is not below the %s's %g mAh", o_.supply_used,
                                   supply->name.c_str(), supply->capacity_mah));
    config.supply = *supply;
    config.supply_used_mah = o_.supply_used;
  }
  config.base_station = !o_.no_base;
  config.timing = o_.timing == "instructions" ? sim::Cpu::Timing::Instructions : sim::Cpu::Timing::Cycles;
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
  if (o_.gdb_port && !o_.seconds_given) end_ = 0;               // the debugger's session ends the run
  // A fault due at or after the run's end would never act: a check of it could only mislead.
  // A scenario without --seconds ends when its steps do, which is known only then.
  if (end_ != 0 && (!scenario_ || o_.seconds_given))
    for (std::size_t i = 0; i < faults_.size(); ++i)
      if (faults_[i].start >= end_)
        return refuse(
            sim::strprintf("--fault '%s' starts at %.6g s, at or after the end of the run (%s): it would never act",
                           o_.fault_args[i].c_str(), sim::to_seconds(faults_[i].start), o_.seconds_spelling.c_str()));

  if (end_ != 0)
    for (const auto& s : snapshots_)
      if (s.time >= end_)
        return refuse(
            sim::strprintf("--snapshot-at %.6g s is at or after the end of the run (%s): it would never be taken",
                           sim::to_seconds(s.time), o_.seconds_spelling.c_str()));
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
  files.input("--restore", o_.restore_path);
  for (const auto& s : snapshots_) files.output("--snapshot-at", s.path);
  if (scenario_ && scenario_->board.profile) files.input("the scenario's profile", *scenario_->board.profile);
  files.output("--serial-log-file", o_.serial_log_path);
  files.output("--spi-log", o_.spi_log_path);
  files.output("--air-log", o_.air_log_path);
  files.output("--vcd", o_.vcd_path);
  files.output("--junit", o_.junit_path);
  files.output("--json", o_.json_path);
  files.output("--energy-json", o_.energy.json_path);
  files.output("--plot", o_.plot_path);
  files.output("--life-plot", o_.energy.life_plot_path);
  files.standard_streams();
  if (const auto why = files.overlap(); !why.empty()) return refuse(why);
  if (const auto why = files.probe(); !why.empty()) return refuse(why);
  return std::nullopt;
}

std::optional<ExitCode> LoneBoard::attach_outputs() {
  sim::Board& board = *board_;
  board.cpu().set_fast_forward(!o_.no_fast_forward);
  out_ = std::make_unique<SideBySide>(o_.timestamps, o_.raw_console);

  // A debugger that went back runs again what was run: what is written already is not again.
  board.diagnostics().set_sink([this](const sim::Report& r) {
    if (shown_[static_cast<std::size_t>(r.category)] && !board_->replaying())
      out_->model(sim::terminal_text(sim::Diagnostics::format(r)));
  });
  board.console_written.connect_forever([this](sim::Picos t, char c) {
    boot_.byte(t, c);
    if (!board_->replaying()) out_->console(t, c);
  });
  if (auto* base = board.base_station()) {
    base->packet_received.connect_forever([this](const sim::ReceivedPacket& p) {
      if (!board_->replaying()) out_->base_station(sim::format_received_packet(p));
    });
    base->packet_sent.connect_forever([this](const sim::SentPacket& p) {
      if (!board_->replaying()) out_->base_station(sim::format_sent_packet(p));
    });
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
    board.console_written.connect_forever([this, log](sim::Picos, char c) {
      if (!board_->replaying()) log->stream.put(c);
    });
  }
  if (auto* log = open_log("--spi-log", o_.spi_log_path, std::ios::out)) {
    if (!log->stream) return refuse("--spi-log: cannot write " + log->path);
    if (auto* radio = board.radio())
      radio->frame_ended.connect_forever([this, log](const sim::SpiFrameRecord& f) {
        if (!board_->replaying()) log->stream << sim::format_spi_frame(f) << "\n";
      });
  }
  if (auto* log = open_log("--air-log", o_.air_log_path, std::ios::out)) {
    if (!log->stream) return refuse("--air-log: cannot write " + log->path);
    board.air().packet_ended.connect_forever([this, log](const sim::AirEvent& e) {
      if (!board_->replaying()) log->stream << sim::format_air_event(e) << "\n";
    });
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
  if (o_.gdb_port || o_.semihosting || !snapshots_.empty())
    run_options.run_until = [this](sim::Picos t) { return run_stretch(t); };
  runner_ = std::make_unique<sim::scenario::Runner>(board, run_options);
  if (o_.energy.wanted()) energy_ = std::make_unique<sim::RunEnergy>(board, o_.energy, end_);

  // The files written at the end, each whatever becomes of the others.
  if (energy_) {
    results_.push_back({"--energy-json", o_.energy.json_path,
                        [this](const boardsim::Verdict& v) { return energy_->json_text(v.result, v.status); }});
    results_.push_back(
        {"--plot", o_.plot_path, [this](const boardsim::Verdict& v) { return energy_->svg_text(v.result); }});
    results_.push_back({"--life-plot", o_.energy.life_plot_path,
                        [this](const boardsim::Verdict& v) { return energy_->life_svg_text(v.result); }});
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
  if (!o_.restore_path.empty()) {
    // The faults of the saved run go on in the snapshot; --fault adds others from here.
    if (!boardsim::restore_run(*board_, extra_state(), o_.restore_path, nullptr, &error)) return refuse(error);
    const sim::Picos now = board_->clock().now();
    if (end_ != 0 && end_ <= now)
      return refuse(
          sim::strprintf("--seconds %.6g ends the run before the snapshot's time (%.6f s): --seconds is "
                         "the time on the board's clock",
                         o_.seconds, sim::to_seconds(now)));
    if (next_snapshot_ < snapshots_.size() && snapshots_[next_snapshot_].time < now)
      return refuse(sim::strprintf("--snapshot-at %.6g s is before the restored snapshot's time (%.6f s)",
                                   sim::to_seconds(snapshots_[next_snapshot_].time), sim::to_seconds(now)));
  }
  for (const auto& f : faults_) board_->schedule_fault(f);

  if (o_.semihosting) {
    console_host_ = std::make_unique<boardsim::ConsoleHost>();
    semihosting_ = std::make_unique<sim::Semihosting>(*console_host_, board_->clock());
    board_->cpu().set_semihosting(semihosting_.get());
  }
  if (o_.gdb_port) {
    gdb_ = std::make_unique<sim::gdb::Server>(*board_, stderr);
    if (!gdb_->listen(static_cast<std::uint16_t>(*o_.gdb_port), &error)) return refuse("--gdb: " + error);
    if (energy_) gdb_->set_extra_state("energy account", [this](sim::StateIo& io) { energy_->snapshot(io); });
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
  if (!snapshot_error_.empty()) return snapshot_error_;
  if (!board_->output_error().empty()) return board_->output_error();
  for (auto& log : logs_) {
    log.stream.flush();
    if (!log.stream) return log.option + ": write error on " + log.path + log.stream.reason();
  }
  if (std::ferror(stdout)) return "write error on standard output";
  return "";
}

std::vector<boardsim::ExtraState> LoneBoard::extra_state() {
  std::vector<boardsim::ExtraState> extra;
  if (energy_) extra.push_back({"energy account", [this](sim::StateIo& io) { energy_->snapshot(io); }});
  if (out_) extra.push_back({"console line", [this](sim::StateIo& io) { io(out_->at_line_start()); }, false});
  extra.push_back({boardsim::kBootSection, [this](sim::StateIo& io) { boot_.snapshot(io); }, false});
  return extra;
}

std::vector<boardsim::OutputMark> LoneBoard::output_marks() {
  std::vector<boardsim::OutputMark> marks;
  for (auto& log : logs_) {
    log.stream.flush();
    const auto at = log.stream.tellp();
    marks.push_back({log.option, log.path, at < 0 ? 0 : static_cast<std::uint64_t>(at)});
  }
  return marks;
}

sim::Cpu::StopReason LoneBoard::run_board(sim::Picos t) {
  for (;;) {
    const bool due = next_snapshot_ < snapshots_.size() && snapshots_[next_snapshot_].time <= t;
    const sim::Picos to = due ? snapshots_[next_snapshot_].time : t;
    const auto reason = board_->run_until(to);
    while (next_snapshot_ < snapshots_.size() && board_->clock().now() >= snapshots_[next_snapshot_].time &&
           reason == sim::Cpu::StopReason::TimeReached) {
      const auto& s = snapshots_[next_snapshot_++];
      std::string error;
      if (!boardsim::save_run(*board_, extra_state(), output_marks(), s.path, &error) && snapshot_error_.empty())
        snapshot_error_ = "--snapshot-at: " + error;
    }
    if (reason != sim::Cpu::StopReason::TimeReached || !due || board_->clock().now() >= t) return reason;
  }
}

std::optional<sim::Cpu::StopReason> LoneBoard::run_stretch(sim::Picos t) {
  auto& interrupted = boardsim::interrupted();
  for (;;) {
    if (semihosting_ && semihosting_->exit_status()) return std::nullopt;
    if (gdb_ && !gdb_->before_run(interrupted)) return std::nullopt;
    const auto reason = run_board(t);
    if (gdb_ && gdb_->after_run(reason)) continue;  // held until the debugger lets it go
    return reason;
  }
}

// What --gdb-on-fail stops for: a failed or timed-out step or check, or a halted core.
bool LoneBoard::run_failed() const {
  if (boardsim::interrupted() || (gdb_ && gdb_->killed()) || runner_->ended()) return false;
  if (checks_) return runner_->failed() || runner_->timed_out() || halted_;
  return halted_;
}

// The core stays where the run failed; a debugger attaches (or is attached), looks and may run
// it on, until it detaches or kills the run or Ctrl-C.
void LoneBoard::hold_for_debugger() {
  auto& interrupted = boardsim::interrupted();
  std::fprintf(stderr, "boardsim: the run failed at %.6f s simulated; the core is held for a debugger\n",
               sim::to_seconds(board_->clock().now()));
  if (!gdb_->attached() && !gdb_->wait_for_client(interrupted, "where the run failed")) return;
  gdb_->hold();
  while (!interrupted && gdb_->attached()) {
    if (!gdb_->before_run(interrupted)) break;
    const auto reason = board_->run_until(board_->clock().now() + 10 * sim::kPicosPerMs);
    if (!gdb_->after_run(reason) && reason == sim::Cpu::StopReason::Halted) gdb_->hold();
  }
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
      const auto reason = run_board(next);
      if (gdb_ && gdb_->after_run(reason)) continue;
      if (reason == sim::Cpu::StopReason::Halted) {
        halted_ = true;
        break;
      }
      if (semihosting_ && semihosting_->exit_status()) break;
    }
    // The last stretch ran ahead of the wall clock: a paced run ends when its time has passed.
    if (pacer_ && !interrupted) pacer_->wait(board.clock().now(), interrupted);
  }
  if (gdb_ && gdb_->killed()) boardsim::interrupt_by_debugger();
  interrupted_ = interrupted;
  if (gdb_ && o_.gdb_on_fail && run_failed()) hold_for_debugger();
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
  if (board.watchdog_resets() > 0)
    std::fprintf(stderr, "boardsim: the independent watchdog reset the MCU %u time(s)\n", board.watchdog_resets());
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
  const std::optional<int> exited = semihosting_ ? semihosting_->exit_status() : std::nullopt;
  if (gdb_) gdb_->finish(exited.value_or(0));
  out_->finish();
  report_repeats();
  print_summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count());
  if (energy_) energy_->report();
  outcome_ = boardsim::judge_board_run(*board_, *runner_, scenario_ ? &*scenario_ : nullptr, checks_, halted_,
                                       interrupted_, o_.timeout_exit_code);
  boardsim::Verdict& verdict = outcome_.verdict;
  if (exited && !interrupted_) {
    std::fprintf(stderr, "boardsim: the firmware exited with status %d (semihosting)\n", *exited);
    verdict.program_exited(*exited);
  }
  // Every file written is checked: the logs, the waveform and the console here, the results as
  // they are written. A write error fails the run, and the result files say so.
  const auto failed = [&](const std::string& why) {
    std::fprintf(stderr, "boardsim: %s\n", why.c_str());
    verdict.output_failed(why);
  };
  for (auto& log : logs_) {
    log.stream.close();
    if (!log.stream) failed(log.option + ": write error on " + log.path + log.stream.reason());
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
  if (!options.write_svd.empty()) return boardsim::exit_status(boardsim::write_svd_file(options.write_svd));
  if (options.mode == boardsim::Mode::Fleet) return boardsim::run_fleet(options);

  LoneBoard board(options);
  if (const auto exit = board.configure()) return boardsim::exit_status(*exit);
  if (const auto exit = board.attach_outputs()) return boardsim::exit_status(*exit);
  if (const auto exit = board.start()) return boardsim::exit_status(*exit);
  board.run();
  return board.finish();
}
