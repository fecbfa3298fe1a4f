// fleet_bench [SECONDS] [THREADS]: runs fleets of 1, 10, 50 and 100 nodes for SECONDS simulated
// seconds each (default 10) on THREADS host threads (default: all) and prints, for each, simulated
// seconds per wall second, resident memory and the delivery ratio. Each fleet runs in a child
// process so that its resident memory is its own.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fleet/fleet.h"
#include "fleet/fleet_file.h"

namespace {

struct Figures {
  double simulated_s, wall_s, ratio, analytic;
  long rss_kib;
};

Figures run(unsigned nodes, double seconds, unsigned threads) {
  sim::FleetConfig c;
  c.image = FIRMWARE_ELF;
  c.nodes.resize(nodes);
  c.threads = threads;
  sim::Fleet fleet(c);
  std::string error;
  if (!fleet.load(&error)) {
    std::fprintf(stderr, "fleet_bench: %s\n", error.c_str());
    std::exit(2);
  }
  const auto start = std::chrono::steady_clock::now();
  fleet.run_until(static_cast<sim::Picos>(seconds * 1e6) * sim::kPicosPerUs);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<sim::Picos> boots;
  for (std::size_t i = 0; i < fleet.size(); ++i) boots.push_back(fleet.setup(i).boot_delay);
  return {sim::to_seconds(fleet.now()), wall, fleet.stats().delivery_ratio(), fleet.stats().analytic_ratio(boots),
          sim::resident_kib().value_or(-1)};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  if (seconds <= 0 || threads == 0) {
    std::fprintf(stderr, "usage: fleet_bench [SECONDS > 0] [THREADS > 0]\n");
    return 2;
  }
  std::printf("%6s %8s %10s %8s %14s %10s %12s %9s %9s\n", "nodes", "threads", "simulated", "wall s",
              "sim s / wall s", "VmRSS MB", "MB per node", "delivery", "ALOHA");
  for (unsigned nodes : {1u, 10u, 50u, 100u}) {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      close(fds[0]);
      const Figures f = run(nodes, seconds, threads);
      const bool ok = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
      _exit(ok ? 0 : 2);
    }
    close(fds[1]);
    Figures f{};
    const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "fleet_bench: the run of %u nodes failed\n", nodes);
      return 1;
    }
    std::printf("%6u %8u %9.1fs %8.2f %14.2f %10.1f %12.2f %8.2f%% %8.2f%%\n", nodes, threads, f.simulated_s,
                f.wall_s, f.simulated_s / f.wall_s, f.rss_kib / 1024.0, f.rss_kib / 1024.0 / nodes, 100 * f.ratio,
                100 * f.analytic);
    std::fflush(stdout);
  }
  return 0;
}
