// fleet_bench [SECONDS] [THREADS]: runs fleets of 1, 10, 50 and 100 nodes for SECONDS simulated
// seconds each (default 10) on THREADS host threads (default: all) and prints, for each, simulated
// seconds per wall second (over the whole run, and over what follows the boots), resident
// memory and the delivery ratio. After the boots it also prints the host time of every node's and
// the base station's steps ("work", milliseconds a simulated second) and of the longest step of
// each round summed ("path"): no number of threads runs faster than 1000 / path times real time. Each fleet runs in a
// child process so that its resident memory is its own.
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
  double simulated_s, wall_s, steady_wall_s, ratio, analytic;
  sim::FleetStepTimes steady_steps;  // over the steady part
  long rss_kib;
};

// Boots take the first second (the boot delays are spread over it): the steady figure is from
// here on.
constexpr double kSteadyFrom = 2.0;

Figures run(unsigned nodes, double seconds, unsigned threads) {
  sim::FleetConfig c;
  c.image = FIRMWARE_ELF;
  c.nodes.resize(nodes);
  c.threads = threads;
  c.time_steps = true;
  sim::Fleet fleet(c);
  std::string error;
  if (!fleet.load(&error)) {
    std::fprintf(stderr, "fleet_bench: %s\n", error.c_str());
    std::exit(2);
  }
  const auto start = std::chrono::steady_clock::now();
  const double split = seconds > kSteadyFrom ? kSteadyFrom : seconds;
  fleet.run_until(static_cast<sim::Picos>(split * 1e6) * sim::kPicosPerUs);
  const auto steady = std::chrono::steady_clock::now();
  const sim::FleetStepTimes booted = fleet.step_times();
  fleet.run_until(static_cast<sim::Picos>(seconds * 1e6) * sim::kPicosPerUs);
  const auto end = std::chrono::steady_clock::now();
  const double wall = std::chrono::duration<double>(end - start).count();
  const double steady_wall = std::chrono::duration<double>(end - steady).count();
  std::vector<sim::Picos> boots;
  for (std::size_t i = 0; i < fleet.size(); ++i) boots.push_back(fleet.setup(i).boot_delay);
  const sim::FleetStepTimes& all = fleet.step_times();
  const sim::FleetStepTimes steps{all.rounds_s - booted.rounds_s, all.work_s - booted.work_s,
                                  all.longest_s - booted.longest_s};
  return {sim::to_seconds(fleet.now()),
          wall,
          steady_wall,
          fleet.stats().delivery_ratio(),
          fleet.stats().analytic_ratio(boots),
          steps,
          sim::resident_kib().value_or(-1)};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const unsigned threads =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
  if (seconds <= 0 || threads == 0) {
    std::fprintf(stderr, "usage: fleet_bench [SECONDS > 0] [THREADS > 0]\n");
    return 2;
  }
  std::printf("%6s %8s %10s %8s %14s %10s %10s %10s %10s %12s %9s %9s\n", "nodes", "threads", "simulated", "wall s",
              "sim s / wall s", "after 2 s", "work ms/s", "path ms/s", "VmRSS MB", "MB per node", "delivery", "ALOHA");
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
    const double steady_s = f.simulated_s - kSteadyFrom;
    const std::string steady =
        steady_s > 0 && f.steady_wall_s > 0 ? sim::strprintf("%.2f", steady_s / f.steady_wall_s) : "-";
    const auto per_s = [&](double host_s) {
      return steady_s > 0 ? sim::strprintf("%.1f", 1e3 * host_s / steady_s) : std::string("-");
    };
    std::printf("%6u %8u %9.1fs %8.2f %14.2f %10s %10s %10s %10.1f %12.2f %8.2f%% %8.2f%%\n", nodes, threads,
                f.simulated_s, f.wall_s, f.simulated_s / f.wall_s, steady.c_str(), per_s(f.steady_steps.work_s).c_str(),
                per_s(f.steady_steps.longest_s).c_str(), f.rss_kib / 1024.0, f.rss_kib / 1024.0 / nodes, 100 * f.ratio,
                100 * f.analytic);
    std::fflush(stdout);
  }
  return 0;
}
