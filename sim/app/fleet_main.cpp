// boardsim --nodes N: a fleet's run, its console and reports, the delivery ratio as it goes, the
// summary table, the JSON figures and the plot. Its options are options.cpp's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "energy_report.h"
#include "fleet/fleet.h"
#include "fleet/fleet_file.h"
#include "fleet_cli.h"
#include "fleet_plot.h"
#include "interrupt.h"
#include "kernel/text_out.h"
#include "outcome.h"
#include "run_files.h"
#include "run_snapshots.h"
#include "validate.h"

namespace boardsim {

namespace {

// Runs a fleet of simulated nodes from checked options to an exit status. FleetRun does this in a
// fixed order: configure() turns options into a config and builds the fleet, attach_outputs()
// hooks up consoles and registers the result files, start() loads images and may restore a
// snapshot, run() advances simulated time in steps, and finish() prints the figures and judges the
// run. The first two stages to fail on bad input, configure() and start(), hand back an exit code
// that ends the run early. The steps share the fleet, the count of ratio lines printed and the
// position in the sorted snapshot list. Console text and ratios go to standard output, while
// reports and diagnostics go to standard error.
std::string prefix(bool timestamps, sim::Picos t) { return timestamps ? sim::time_stamp(t) + " " : std::string(); }

// Prints one row per node, a total row and the delivery ratio with its standard error. A NaN in
// `analytic` stands for a fleet without a base station, which is how finish() passes it.
void print_summary(sim::Fleet& fleet, double analytic) {
  const auto& stats = fleet.stats();
  std::printf("\nfleet: %zu nodes, %.3f simulated s\n", fleet.size(), sim::to_seconds(fleet.now()));
  std::printf("%6s %9s %8s %6s %6s %9s %5s %8s %5s %7s %8s\n", "node", "clock ppm", "boot s", "sent", "acked",
              "delivered", "dup", "collided", "busy", "channel", "ratio");
  // A node that sent nothing gets "-" as its ratio, which avoids dividing by zero; 200 sent and
  // 150 delivered gives "75.0 %".
  auto row = [](const char* name, const std::string& ppm, const std::string& boot, const sim::FleetNodeCounts& c) {
    std::printf("%6s %9s %8s %6llu %6llu %9llu %5llu %8llu %5llu %7llu %8s\n", name, ppm.c_str(), boot.c_str(),
                (unsigned long long)c.sent, (unsigned long long)c.acked, (unsigned long long)c.delivered,
                (unsigned long long)c.duplicate, (unsigned long long)c.collided, (unsigned long long)c.busy,
                (unsigned long long)c.channel,
                c.sent ? sim::strprintf("%.1f %%", 100.0 * double(c.delivered) / double(c.sent)).c_str() : "-");
  };
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const auto& s = fleet.setup(i);
    row(std::to_string(i).c_str(), std::to_string(s.msi_error_ppm),
        sim::strprintf("%.6f", sim::to_seconds(s.boot_delay)), stats.nodes()[i]);
  }
  row("total", "", "", stats.total());
  const auto total = stats.total();
  std::printf("delivery ratio %.2f %% +- %.2f %% of %llu packets (lost to collision %llu, to the channel %llu)",
              100 * stats.delivery_ratio(), 100 * stats.standard_error(), (unsigned long long)total.sent,
              (unsigned long long)total.lost_to_collision(), (unsigned long long)total.channel);
  // finish() sets NaN when there is no base station, so the finite test picks the ending of the
  // line begun above.
  if (std::isfinite(analytic))
    std::printf("; pure ALOHA for these send rates: %.2f %%\n", 100 * analytic);
  else
    std::printf("; no base station\n");
}

// A fleet's run, step by step: each step that can fail returns the exit code that ends the run.
class FleetRun {
 public:
  // Keeps a reference to the options, not a copy, so they must outlive this object.
  explicit FleetRun(const Options& options) : o_(options) {}

  std::optional<ExitCode> configure();  // the nodes (--nodes or the fleet file), the air, the consoles shown
  void attach_outputs();                // consoles, base station packets, reports; the result files
  std::optional<ExitCode> start();      // every node's image
  void run();
  int finish();  // the summary table, stats and result files; the exit status

 private:
  std::optional<ExitCode> check_files();
  std::optional<ExitCode> read_start();
  std::optional<ExitCode> restore();
  void save_due();
  void show_bins(bool final);
  std::size_t error_reports();

  const Options& o_;
  sim::FleetConfig config_;
  // Set when --console names one node. Unset with all_consoles_ false means 'none'.
  std::optional<unsigned> console_node_;
  bool all_consoles_ = false;
  std::unique_ptr<sim::Fleet> fleet_;
  std::vector<ResultFile> results_;
  // Filled in by finish() before the result files are written, because the JSON callback reads it
  // then.
  double analytic_ = 0;
  // The step of simulated time between checks for a stop request, finished ratio bins and due
  // snapshots. show_bins() also uses it as the grace period after a bin's end.
  static constexpr sim::Picos kStep = 10 * sim::kPicosPerMs;
  // The end on the fleet's own clock, 0 for an open-ended run. A fleet restored at 5 s with an end
  // of 8 s runs 3 s more.
  sim::Picos end_ = 0;
  // Index of the next ratio bin to print. It is saved in snapshots so that a restored run doesn't
  // print the same bins again.
  std::size_t bins_shown_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
  bool interrupted_ = false;           // a stop request ended the run
  std::vector<SnapshotAt> snapshots_;  // in time order
  std::size_t next_snapshot_ = 0;
  // The first snapshot failure. Once it is set, run() leaves its loop, and finish() reports it.
  std::string snapshot_error_;
};

// What the run keeps beside the fleet's state: the ratio lines already printed.
constexpr const char* kRunSection = "fleet run";

// --nodes and a fleet file allow the same number of nodes.
static_assert(boardsim::kMaxNodes == sim::kMaxFleetNodes);

// Fills config_ completely before the fleet is built from it at the end. Node count comes first,
// since the console check and the file checks depend on it. A refusal at any point returns before
// a Fleet exists.
std::optional<ExitCode> FleetRun::configure() {
  config_.image = o_.image;
  const unsigned nodes = o_.nodes.value_or(0);
  if (!o_.fleet_file.empty()) {
    std::string error;
    auto requests = sim::read_fleet_file(o_.fleet_file, &error);
    if (!requests) return refuse(error);
    // Giving --nodes along with a fleet file is allowed when the two agree; 0 here means that
    // --nodes was not given.
    if (nodes != 0 && nodes != requests->size())
      return refuse(sim::strprintf("--nodes %u but the fleet file has %zu node(s)", nodes, requests->size()));
    config_.nodes = std::move(*requests);
  } else {
    config_.nodes.resize(nodes);
  }
  all_consoles_ = o_.console == "all";
  if (o_.console != "all" && o_.console != "none") {
    try {
      std::size_t used = 0;
      const unsigned long n = std::stoul(o_.console, &used);
      // stoul stops at the first character that isn't a digit, so "3x" gives 3 with `used` at 1
      // and is refused by the length check. With 4 nodes, "4" is refused by the range check. The
      // throw joins stoul's own exceptions in the one handler below.
      if (used != o_.console.size() || n >= config_.nodes.size()) throw std::out_of_range("node");
      console_node_ = static_cast<unsigned>(n);
    } catch (...) {
      return refuse(sim::strprintf("--console expects a node from 0 to %zu, 'all' or 'none', got '%s'",
                                   config_.nodes.size() - 1, o_.console.c_str()));
    }
  }
  config_.seed = o_.seed;
  config_.timing = o_.timing == "instructions" ? sim::Cpu::Timing::Instructions : sim::Cpu::Timing::Cycles;
  config_.drift_ppm = o_.drift_ppm;
  // Seconds are rounded to whole microseconds before scaling to picoseconds: 0.25 s becomes 250000
  // us. The same conversion serves the ratio interval and the end time below.
  config_.boot_spread = static_cast<sim::Picos>(std::llround(o_.boot_spread * 1e6)) * sim::kPicosPerUs;
  config_.loss_rate = o_.loss;
  config_.base_station = !o_.no_base;
  config_.acknowledge = !o_.base_no_ack;
  config_.threads = o_.threads;
  config_.time_steps = o_.stats;
  // Without --ratio-every the bins still exist, 10 s wide, because the plot is drawn from them;
  // show_bins() then prints no lines.
  config_.ratio_interval = o_.ratio_every > 0
                               ? static_cast<sim::Picos>(std::llround(o_.ratio_every * 1e6)) * sim::kPicosPerUs
                               : 10 * sim::kPicosPerSecond;
  end_ = o_.seconds > 0 ? static_cast<sim::Picos>(std::llround(o_.seconds * 1e6)) * sim::kPicosPerUs : 0;
  for (const auto& arg : o_.snapshot_at) {
    SnapshotAt at;
    if (const auto error = parse_snapshot_at(arg, at); !error.empty()) return refuse(error);
    snapshots_.push_back(at);
  }
  // run() and save_due() walk the list with a single index, so it must be in time order. A stable
  // sort keeps files asked for at the same time in command-line order.
  std::stable_sort(snapshots_.begin(), snapshots_.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  // Comes after the snapshot arguments and the nodes are known, since their paths take part in the
  // overlap check.
  if (const auto exit = check_files()) return exit;
  // Must precede building the fleet, as it puts the starting snapshot into config_.
  if (const auto exit = read_start()) return exit;
  fleet_ = std::make_unique<sim::Fleet>(config_);
  return std::nullopt;
}

// Before anything is written: no output may be an input or another output, and each must open.
std::optional<ExitCode> FleetRun::check_files() {
  RunFiles files;
  files.input("the image", o_.image);
  files.input("--fleet", o_.fleet_file);
  files.input("--from-snapshot", o_.from_snapshot);
  files.input("--restore", o_.restore_path);
  for (const auto& s : snapshots_) files.output("--snapshot-at", s.path);
  for (std::size_t i = 0; i < config_.nodes.size(); ++i) {
    files.input(sim::strprintf("the image of node %zu", i), config_.nodes[i].image);
    files.input(sim::strprintf("the profile of node %zu", i), config_.nodes[i].profile);
  }
  files.output("--fleet-json", o_.json_path);
  files.output("--plot", o_.plot_path);
  files.standard_streams();
  if (const auto why = files.overlap(); !why.empty()) return refuse(why);
  if (const auto why = files.probe(); !why.empty()) return refuse(why);
  return std::nullopt;
}

// --from-snapshot: a lone board's snapshot, taken once its boot line was out.
std::optional<ExitCode> FleetRun::read_start() {
  if (o_.from_snapshot.empty()) return std::nullopt;
  std::string error;
  auto s = sim::Snapshot::read_file(o_.from_snapshot, &error);
  if (!s) return refuse("--from-snapshot: " + error);
  if (s->get(sim::Fleet::kSnapshotSection))
    return refuse("--from-snapshot: " + o_.from_snapshot + " is a fleet's snapshot; --restore goes on from it");
  BootWatch boot;
  // When the section is absent, `boot` stays as constructed and the seen() test below refuses the
  // file, so a snapshot without the record and one taken too early share a message.
  const auto* bytes = s->get(kBootSection);
  if (bytes) {
    sim::StateIo io(*bytes);
    boot.snapshot(io);
    // Leftover bytes count as a bad section too, not just a read that ran short.
    if (!io.ok() || !io.at_end())
      return refuse("--from-snapshot: " + o_.from_snapshot + ": its boot line does not read");
  }
  if (!boot.seen())
    return refuse(
        sim::strprintf("--from-snapshot: %s was taken at %.6f s, before the boot line \"%s\" (or by a run "
                       "that does not record it): take it after the boot, e.g. --snapshot-at 1.5:FILE",
                       o_.from_snapshot.c_str(), sim::to_seconds(s->header.time), std::string(kBootLine).c_str()));
  config_.from_snapshot = std::make_shared<const sim::Snapshot>(std::move(*s));
  return std::nullopt;
}

// The error reports of every node and the base station.
std::size_t FleetRun::error_reports() {
  std::size_t n = 0;
  const auto add = [&n](sim::Diagnostics& d) {
    // Goes through every category but adds only those is_error() accepts, so other reports don't
    // turn the run into a model error.
    for (std::size_t c = 0; c < sim::kCategoryCount; ++c)
      if (sim::is_error(static_cast<sim::Category>(c))) n += d.count(static_cast<sim::Category>(c));
  };
  for (std::size_t i = 0; i < fleet_->size(); ++i) add(fleet_->node(i).diagnostics());
  add(fleet_->base_diagnostics());
  return n;
}

// Called after configure(), which builds the fleet, and before start(), so the handlers are in
// place when images load. The callbacks capture `this`, so the FleetRun must stay where it is
// while the fleet can still call them.
void FleetRun::attach_outputs() {
  sim::Fleet& fleet = *fleet_;
  fleet.console_line.connect_forever([this](const sim::FleetConsoleLine& l) {
    // With --console 2, node 2 passes and node 1 is dropped; with 'none', no node is set and every
    // line is dropped.
    if (!all_consoles_ && (!console_node_ || *console_node_ != l.node)) return;
    std::string text;
    for (char c : l.text)
      if (c != '\r') text += c;
    std::printf("%s[node %u] %s", prefix(o_.timestamps, l.time).c_str(), l.node, text.c_str());
  });
  fleet.base_packet.connect_forever([this](const sim::ReceivedPacket& p) {
    if (all_consoles_) std::printf("%48s%s\n", "", sim::format_received_packet(p).c_str());
  });
  fleet.report_made.connect_forever([this](unsigned node, const sim::Report& r) {
    if (o_.quiet && !sim::is_error(r.category)) return;
    // Pushes out buffered console text first, so that a report appears after the lines that led up
    // to it when both streams share a terminal.
    std::fflush(stdout);
    const std::string who = node == sim::Fleet::kBase ? "[base] " : sim::strprintf("[node %u] ", node);
    std::fprintf(stderr, "%s%s\n", who.c_str(), sim::terminal_text(sim::Diagnostics::format(r)).c_str());
  });

  // Registers a callback, not a finished text: the JSON is built when finish() writes the results,
  // by which time the statistics, analytic_ and the verdict are settled.
  results_.push_back(
      {"--fleet-json", o_.json_path, [this](const Verdict& v) {
         std::vector<sim::FleetJsonNode> rows;
         for (std::size_t i = 0; i < fleet_->size(); ++i) {
           const auto& s = fleet_->setup(i);
           rows.push_back({static_cast<unsigned>(i), s.image, s.degrees, sim::to_seconds(s.boot_delay), s.msi_error_ppm,
                           fleet_->stats().nodes()[i]});
         }
         const auto* base = fleet_->base_station();
         const sim::FleetJsonRun run{o_.seed, base ? base->received_count() : 0, v.result, v.status, v.output_errors};
         return sim::fleet_json(fleet_->stats(), rows, analytic_, run);
       }});
  results_.push_back({"--plot", o_.plot_path, [this](const Verdict& v) {
                        return sim::energy::render_svg(sim::make_fleet_plot(
                            fleet_->stats().bins(), config_.ratio_interval, fleet_->now(), fleet_->size(), v.result));
                      }});
}

// Images are loaded first and a snapshot is then restored over the loaded fleet.
std::optional<ExitCode> FleetRun::start() {
  std::string error;
  if (!fleet_->load(&error)) return refuse(error);
  return restore();
}

// --restore: the fleet as a --snapshot-at file has it; the run goes on from there.
std::optional<ExitCode> FleetRun::restore() {
  // Besides the fleet's state, a restore brings back the count of ratio lines printed, and skips
  // --snapshot-at entries at or before the restored time. Restored at 5 s, a request for 5 s
  // writes no file and one for 6 s does.
  if (o_.restore_path.empty()) return std::nullopt;
  std::string error;
  const auto s = sim::Snapshot::read_file(o_.restore_path, &error, sim::Snapshot::kMaxFileBytes * 16);
  if (!s) return refuse("--restore: " + error);
  if (!s->get(sim::Fleet::kSnapshotSection))
    return refuse("--restore: " + o_.restore_path +
                  " is a lone board's snapshot: --from-snapshot starts a fleet from it, --nodes 1 goes on from it");
  if (!fleet_->restore(*s, &error)) return refuse("--restore: " + o_.restore_path + ": " + error);
  if (const auto* bytes = s->get(kRunSection)) {
    sim::StateIo io(*bytes);
    io(bins_shown_);
  }
  while (next_snapshot_ < snapshots_.size() && snapshots_[next_snapshot_].time <= fleet_->now()) ++next_snapshot_;
  return std::nullopt;
}

// The --snapshot-at files whose time the fleet has reached.
void FleetRun::save_due() {
  // A loop, since several files may share one time. run() shortens its steps to land on each
  // requested time, so the state saved is that of the time asked for.
  while (next_snapshot_ < snapshots_.size() && snapshots_[next_snapshot_].time <= fleet_->now()) {
    const auto& at = snapshots_[next_snapshot_++];
    sim::Snapshot s = fleet_->save();
    sim::StateIo io;
    io(bins_shown_);
    s.put(kRunSection, std::move(io.bytes()));
    std::string error;
    // Keeps the first error and still tries the other files due now; run() stops afterwards.
    if (!s.write_file(at.path, &error) && snapshot_error_.empty()) snapshot_error_ = "--snapshot-at: " + error;
  }
}

// The delivery ratio of each --ratio-every interval, once complete.
void FleetRun::show_bins(bool final) {
  // Called after each step with `final` false, when it prints the bins that are complete, and once
  // at the end with `final` true, when it prints the rest, including a partial one.
  if (o_.ratio_every <= 0) return;
  const auto& bins = fleet_->stats().bins();
  // A bin is complete once its last packets have had time to reach the base station.
  while (bins_shown_ < bins.size() && (final || bins[bins_shown_].to + kStep <= fleet_->now())) {
    const auto& b = bins[bins_shown_++];
    // A bin that begins at or after the end of the run covers no simulated time, so it gets no
    // line.
    if (final && b.from >= fleet_->now()) break;
    // The end is cut to the current time: with 10 s bins and a run ending at 25 s, the last line
    // reads 20.000-25.000 s.
    std::printf("%sdelivery ratio %.3f-%.3f s: %s (%llu of %llu)\n",
                prefix(o_.timestamps, std::min(b.to, fleet_->now())).c_str(), sim::to_seconds(b.from),
                sim::to_seconds(std::min(b.to, fleet_->now())),
                b.sent ? sim::strprintf("%.1f %%", 100.0 * double(b.delivered) / double(b.sent)).c_str() : "-",
                (unsigned long long)b.delivered, (unsigned long long)b.sent);
  }
}

void FleetRun::run() {
  const auto& interrupted = boardsim::interrupted();
  wall_start_ = std::chrono::steady_clock::now();
  // Standard output is the one output written during the run: when it fails, nothing more of
  // the consoles and ratios can be kept.
  while (!interrupted && (end_ == 0 || fleet_->now() < end_) && !std::ferror(stdout) && snapshot_error_.empty()) {
    // On a grid of steps from 0, so that a run restored at any time steps as the saved one.
    sim::Picos next = (fleet_->now() / kStep + 1) * kStep;
    // Shortens the step to hit a snapshot time exactly. From 20 ms with a snapshot at 25 ms, the
    // fleet stops at 25 ms and the next step ends at 30 ms, back on the grid.
    if (next_snapshot_ < snapshots_.size()) next = std::min(next, snapshots_[next_snapshot_].time);
    if (end_ != 0 && next > end_) next = end_;
    fleet_->run_until(next);
    // Ratios are printed before snapshots are saved, so the saved count includes the lines already
    // out. The other way round, a restored run could repeat a line.
    show_bins(false);
    save_due();
  }
  // Takes the stop state once, so that the verdict and messages in finish() agree on how the loop
  // ended.
  interrupted_ = interrupted;
  show_bins(true);
  fleet_->report_repeats();
}

// Prints figures first and settles the verdict last, in order: model errors, interruption, failed
// snapshots, then standard output. The result files come after that because they carry the
// verdict.
int FleetRun::finish() {
  sim::Fleet& fleet = *fleet_;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();

  std::vector<sim::Picos> boots;
  for (std::size_t i = 0; i < fleet.size(); ++i) boots.push_back(fleet.setup(i).start);
  // The expected ratio depends on when each node started sending, hence the start times. NaN marks
  // a fleet with no base station to deliver to.
  analytic_ = fleet.base_station() ? fleet.stats().analytic_ratio(boots) : std::nan("");
  print_summary(fleet, analytic_);
  // Puts the table out before the messages on standard error that follow it.
  std::fflush(stdout);

  bool halted = false;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    if (!fleet.halted(i)) continue;
    halted = true;
    std::fprintf(stderr, "boardsim: node %zu halted (see the report above)\n", i);
  }
  if (interrupted_)
    std::fprintf(stderr, "boardsim: interrupted by %s at %.6f s\n", interrupt_cause().c_str(),
                 sim::to_seconds(fleet.now()));
  if (auto* base = fleet.base_station())
    std::fprintf(stderr, "boardsim: base station received %zu packet(s)\n", base->received_count());
  if (o_.stats) {
    const double sim_s = sim::to_seconds(fleet.now());
    std::fprintf(stderr,
                 "stats: %zu nodes, %u threads, simulated %.6f s, wall %.3f s, %.2f simulated s per wall s, "
                 "%llu synchronisations, resident %ld KiB\n",
                 fleet.size(), fleet.threads(), sim_s, wall, wall > 0 ? sim_s / wall : 0.0,
                 (unsigned long long)fleet.synchronisations(), sim::resident_kib().value_or(-1));
    // What bounds the speed: the longest step of each round has to be waited for, whatever the threads.
    const auto& steps = fleet.step_times();
    // More threads can't beat the slowest step of each round: 60 simulated s with longest steps
    // adding up to 20 s allow at most 3.00 simulated s per wall s.
    std::fprintf(stderr,
                 "stats: host time of the steps %.3f s, of the longest step of each round %.3f s: on any "
                 "number of threads at most %.2f simulated s per wall s\n",
                 steps.work_s, steps.longest_s, steps.longest_s > 0 ? sim_s / steps.longest_s : 0.0);
  }

  // A plain run of the fleet, judged as a lone board's: an error reported by a model of any
  // node or of the base station, or a core that halted, is a model error.
  Verdict verdict;
  const std::size_t errors = error_reports();
  if (errors > 0 || halted) {
    verdict.code = ExitCode::ModelError;
    verdict.result = "model error";
    verdict.status = exit_status(ExitCode::ModelError);
    std::fprintf(stderr, "boardsim: a model reported an error: %zu error report(s) (guest-error, fault, sim-error)%s\n",
                 errors, halted ? "; a core halted" : "");
  }
  if (interrupted_) verdict.interrupted();
  if (!snapshot_error_.empty()) {
    std::fprintf(stderr, "boardsim: %s\n", snapshot_error_.c_str());
    verdict.output_failed(snapshot_error_);
  }
  // SIGPIPE means that the reader of the output went away, as with a pipe into head. The write
  // error that follows is part of that interruption and isn't reported as a second failure.
  const bool reader_left = interrupted_ && interrupt_signal() == SIGPIPE;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !reader_left) {
    std::fprintf(stderr, "boardsim: write error on standard output\n");
    verdict.output_failed("write error on standard output");
  }
  write_results(results_, verdict);
  return verdict.status;
}

}  // namespace

// attach_outputs() needs the fleet that configure() builds, and start() comes after it so that
// output from loading is seen. Early failures pass through exit_status(); a run that got going
// returns the status from its verdict.
int run_fleet(const Options& options) {
  FleetRun fleet(options);
  if (const auto exit = fleet.configure()) return exit_status(*exit);
  fleet.attach_outputs();
  if (const auto exit = fleet.start()) return exit_status(*exit);
  fleet.run();
  return fleet.finish();
}

}  // namespace boardsim
