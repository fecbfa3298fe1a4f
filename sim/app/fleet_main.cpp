// boardsim --nodes N: the fleet's options, its console and reports, the delivery ratio as it
// goes, the summary table, the JSON figures and the plot.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/text_out.h"
#include "energy_report.h"
#include "fleet/fleet.h"
#include "fleet/fleet_file.h"
#include "fleet_cli.h"
#include "fleet_plot.h"

namespace boardsim {

namespace {

std::atomic<bool> interrupted{false};
void on_sigint(int) { interrupted = true; }

bool fleet_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fleet" || a.rfind("--fleet=", 0) == 0) return true;
    if (a == "--nodes") return i + 1 >= argc || std::string(argv[i + 1]) != "1";
    if (a.rfind("--nodes=", 0) == 0) return a != "--nodes=1";
  }
  return false;
}

std::string prefix(bool timestamps, sim::Picos t) {
  return timestamps ? sim::strprintf("[%12.6f s] ", sim::to_seconds(t)) : std::string();
}

void print_summary(sim::Fleet& fleet, double analytic) {
  const auto& stats = fleet.stats();
  std::printf("\nfleet: %zu nodes, %.3f simulated s\n", fleet.size(), sim::to_seconds(fleet.now()));
  std::printf("%6s %9s %8s %6s %6s %9s %5s %8s %5s %7s %8s\n", "node", "clock ppm", "boot s", "sent", "acked",
              "delivered", "dup", "collided", "busy", "channel", "ratio");
  auto row = [](const char* name, const std::string& ppm, const std::string& boot, const sim::FleetNodeCounts& c) {
    std::printf("%6s %9s %8s %6llu %6llu %9llu %5llu %8llu %5llu %7llu %8s\n", name, ppm.c_str(), boot.c_str(),
                (unsigned long long)c.sent, (unsigned long long)c.acked, (unsigned long long)c.delivered,
                (unsigned long long)c.duplicate, (unsigned long long)c.collided, (unsigned long long)c.busy,
                (unsigned long long)c.channel,
                c.sent ? sim::strprintf("%.1f %%", 100.0 * double(c.delivered) / double(c.sent)).c_str() : "-");
  };
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const auto& s = fleet.setup(i);
    row(std::to_string(i).c_str(), std::to_string(s.msi_error_ppm), sim::strprintf("%.6f", sim::to_seconds(s.boot_delay)),
        stats.nodes()[i]);
  }
  row("total", "", "", stats.total());
  const auto total = stats.total();
  std::printf("delivery ratio %.2f %% +- %.2f %% of %llu packets (lost to collision %llu, to the channel %llu)",
              100 * stats.delivery_ratio(), 100 * stats.standard_error(), (unsigned long long)total.sent,
              (unsigned long long)total.lost_to_collision(), (unsigned long long)total.channel);
  if (std::isfinite(analytic))
    std::printf("; pure ALOHA for these send rates: %.2f %%\n", 100 * analytic);
  else
    std::printf("; no base station\n");
}

}  // namespace

std::optional<int> maybe_run_fleet(int argc, char** argv) {
  if (!fleet_wanted(argc, argv)) return std::nullopt;
  CLI::App app{"Runs many simulated sensor nodes on one air with one base station."};
  std::string image, fleet_file, json_path, plot_path, console = "none";
  unsigned nodes = 0, threads = 1;
  double seconds = 10, boot_spread = 1.0, loss = 0, ratio_every = 10;
  std::int32_t drift = 5000;
  std::uint64_t seed = 1;
  bool timestamps = false, no_base = false, no_ack = false, stats = false, quiet = false;
  app.add_option("image", image, "firmware ELF file (the default image of every node)")->required()->check(CLI::ExistingFile);
  app.add_option("--nodes", nodes, "number of nodes")->check(CLI::Range(1u, 10000u));
  app.add_option("--fleet", fleet_file, "nodes one a line: node [image=F] [temperature=C|counts=N|profile=F] [boot=S] [ppm=P]")
      ->check(CLI::ExistingFile);
  app.add_option("--seconds,-s", seconds, "simulated seconds to run; 0 runs until interrupted")->check(CLI::NonNegativeNumber);
  app.add_option("--threads", threads, "host threads; the run is the same for any number")->check(CLI::Range(1u, 256u));
  app.add_option("--seed", seed, "seed of the clock errors, boot delays and the air's losses");
  app.add_option("--drift-ppm", drift, "clock errors are drawn from -P..+P ppm (default: the MSI's +-0.5 %)")
      ->check(CLI::Range(0, 100000));
  app.add_option("--boot-spread", boot_spread, "boot delays are drawn from 0..S seconds")->check(CLI::Range(0.0, 1e6));
  app.add_option("--loss", loss, "probability that a packet is lost on the air")->check(CLI::Range(0.0, 1.0));
  app.add_flag("--no-base-station", no_base, "no base station on the air");
  app.add_flag("--base-no-ack", no_ack, "the base station listens but does not acknowledge");
  app.add_option("--console", console, "consoles to print: a node number, 'all' or 'none'");
  app.add_flag("--timestamps,-t", timestamps, "prefix printed lines with the simulated time");
  app.add_option("--ratio-every", ratio_every, "seconds between delivery ratio lines (0: none)")->check(CLI::Range(0.0, 1e6));
  app.add_option("--fleet-json,--json", json_path, "write the figures as JSON (object \"fleet\") to FILE");
  app.add_option("--plot", plot_path,
                 "write an SVG plot to FILE (.svg): the base station's delivery ratio per --ratio-every interval "
                 "and cumulative, packets sent and delivered per interval")
      ->check(sim::plot_path_error);
  app.add_flag("--stats", stats,
               "print wall time, speed, synchronisations, resident memory and the host time of the steps at the end");
  app.add_flag("--quiet", quiet, "print only errors (guest-error, fault, sim-error) from the models");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  sim::FleetConfig config;
  config.image = image;
  std::string error;
  if (!fleet_file.empty()) {
    auto requests = sim::read_fleet_file(fleet_file, &error);
    if (!requests) {
      std::fprintf(stderr, "boardsim: %s\n", error.c_str());
      return 2;
    }
    if (nodes != 0 && nodes != requests->size()) {
      std::fprintf(stderr, "boardsim: --nodes %u but the fleet file has %zu node(s)\n", nodes, requests->size());
      return 2;
    }
    config.nodes = std::move(*requests);
  } else {
    config.nodes.resize(nodes);
  }
  std::optional<unsigned> console_node;
  if (console != "all" && console != "none") {
    try {
      std::size_t used = 0;
      const unsigned long n = std::stoul(console, &used);
      if (used != console.size() || n >= config.nodes.size()) throw std::out_of_range("node");
      console_node = static_cast<unsigned>(n);
    } catch (...) {
      std::fprintf(stderr, "boardsim: --console expects a node from 0 to %zu, 'all' or 'none', got '%s'\n",
                   config.nodes.size() - 1, console.c_str());
      return 2;
    }
  }
  config.seed = seed;
  config.drift_ppm = drift;
  config.boot_spread = static_cast<sim::Picos>(std::llround(boot_spread * 1e6)) * sim::kPicosPerUs;
  config.loss_rate = loss;
  config.base_station = !no_base;
  config.acknowledge = !no_ack;
  config.threads = threads;
  config.time_steps = stats;
  config.ratio_interval = ratio_every > 0 ? static_cast<sim::Picos>(std::llround(ratio_every * 1e6)) * sim::kPicosPerUs
                                          : 10 * sim::kPicosPerSecond;

  sim::Fleet fleet(config);
  const bool all = console == "all";
  fleet.console_line.connect_forever([&](const sim::FleetConsoleLine& l) {
    if (!all && (!console_node || *console_node != l.node)) return;
    std::string text;
    for (char c : l.text)
      if (c != '\r') text += c;
    std::printf("%s[node %u] %s", prefix(timestamps, l.time).c_str(), l.node, text.c_str());
  });
  fleet.base_packet.connect_forever([&](const sim::ReceivedPacket& p) {
    if (all) std::printf("%48s%s\n", "", sim::format_received_packet(p).c_str());
  });
  fleet.report_made.connect_forever([&](unsigned node, const sim::Report& r) {
    if (quiet && !sim::is_error(r.category)) return;
    std::fflush(stdout);
    const std::string who = node == sim::Fleet::kBase ? "[base] " : sim::strprintf("[node %u] ", node);
    std::fprintf(stderr, "%s%s\n", who.c_str(), sim::Diagnostics::format(r).c_str());
  });
  if (!fleet.load(&error)) {
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return 2;
  }

  std::signal(SIGINT, on_sigint);
  const auto wall_start = std::chrono::steady_clock::now();
  const sim::Picos end = seconds > 0 ? static_cast<sim::Picos>(std::llround(seconds * 1e6)) * sim::kPicosPerUs : 0;
  const sim::Picos step = 10 * sim::kPicosPerMs;
  std::size_t bins_shown = 0;
  auto show_bins = [&](bool final) {
    if (ratio_every <= 0) return;
    const auto& bins = fleet.stats().bins();
    // A bin is complete once its last packets have had time to reach the base station.
    while (bins_shown < bins.size() && (final || bins[bins_shown].to + step <= fleet.now())) {
      const auto& b = bins[bins_shown++];
      if (final && b.from >= fleet.now()) break;
      std::printf("%sdelivery ratio %.3f-%.3f s: %s (%llu of %llu)\n", prefix(timestamps, std::min(b.to, fleet.now())).c_str(),
                  sim::to_seconds(b.from), sim::to_seconds(std::min(b.to, fleet.now())),
                  b.sent ? sim::strprintf("%.1f %%", 100.0 * double(b.delivered) / double(b.sent)).c_str() : "-",
                  (unsigned long long)b.delivered, (unsigned long long)b.sent);
    }
  };
  while (!interrupted && (end == 0 || fleet.now() < end)) {
    sim::Picos next = fleet.now() + step;
    if (end != 0 && next > end) next = end;
    fleet.run_until(next);
    show_bins(false);
  }
  show_bins(true);
  fleet.report_repeats();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  std::vector<sim::Picos> boots;
  for (std::size_t i = 0; i < fleet.size(); ++i) boots.push_back(fleet.setup(i).boot_delay);
  const double analytic = fleet.base_station() ? fleet.stats().analytic_ratio(boots) : std::nan("");
  print_summary(fleet, analytic);
  std::fflush(stdout);

  bool halted = false;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    if (!fleet.halted(i)) continue;
    halted = true;
    std::fprintf(stderr, "boardsim: node %zu halted (see the report above)\n", i);
  }
  if (interrupted) std::fprintf(stderr, "boardsim: interrupted\n");
  if (auto* base = fleet.base_station())
    std::fprintf(stderr, "boardsim: base station received %zu packet(s)\n", base->packets().size());
  if (stats) {
    const double sim_s = sim::to_seconds(fleet.now());
    std::fprintf(stderr, "stats: %zu nodes, %u threads, simulated %.6f s, wall %.3f s, %.2f simulated s per wall s, "
                 "%llu synchronisations, resident %ld KiB\n",
                 fleet.size(), threads, sim_s, wall, wall > 0 ? sim_s / wall : 0.0,
                 (unsigned long long)fleet.synchronisations(), sim::resident_kib().value_or(-1));
    // What bounds the speed: the longest step of each round has to be waited for, whatever the threads.
    const auto& steps = fleet.step_times();
    std::fprintf(stderr, "stats: host time of the steps %.3f s, of the longest step of each round %.3f s: on any "
                 "number of threads at most %.2f simulated s per wall s\n",
                 steps.work_s, steps.longest_s, steps.longest_s > 0 ? sim_s / steps.longest_s : 0.0);
  }
  bool written = true;
  if (!json_path.empty()) {
    std::vector<sim::FleetJsonNode> rows;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      const auto& s = fleet.setup(i);
      rows.push_back({static_cast<unsigned>(i), s.image, s.degrees, sim::to_seconds(s.boot_delay), s.msi_error_ppm,
                      fleet.stats().nodes()[i]});
    }
    const std::string text = sim::fleet_json(fleet.stats(), rows, analytic, seed,
                                             fleet.base_station() ? fleet.base_station()->packets().size() : 0);
    if (!sim::write_text_file(json_path, text, &error)) {
      std::fprintf(stderr, "boardsim: %s\n", error.c_str());
      written = false;
    }
  }
  if (!plot_path.empty()) {
    const auto plot = sim::make_fleet_plot(fleet.stats().bins(), config.ratio_interval, fleet.now(), fleet.size());
    if (!sim::energy::write_svg(plot, plot_path, &error)) {
      std::fprintf(stderr, "boardsim: %s\n", error.c_str());
      written = false;
    }
  }
  if (!written) return 2;
  return halted ? 1 : 0;
}

}  // namespace boardsim
