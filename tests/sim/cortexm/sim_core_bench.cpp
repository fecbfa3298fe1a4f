// Speed report of the simulator (not a test). Runs each job twice, by plain stepping and with
// the idle fast-forward, and prints simulated seconds per wall second, instructions, MIPS and
// the resident memory the simulated board added, with the fast-forward's speed-up:
//   - the firmware on the board (the main job), 10 s and 60 s simulated;
//   - the core images bench_poll (a busy wait on RAM) and bench_store (stores, never idle);
// then the resident memory of eight boards at once, per board.
//   sim_core_bench [simulated seconds of the core images, default 1] [firmware ELF] [image directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "cortexm/cpu.h"
#include "cortexm/elf_image.h"

namespace {

// Resident set of this process in KB (VmRSS).
long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Result {
  double simulated = 0;
  double wall = 0;
  std::uint64_t instructions = 0;
  std::uint64_t fast_forwarded = 0;
  long rss_kb = 0;
  std::size_t errors = 0;
  double per_wall() const { return wall > 0 ? simulated / wall : 0; }
  double mips() const { return wall > 0 ? static_cast<double>(instructions) / wall / 1e6 : 0; }
};

Result run_board(const std::string& elf, double seconds, bool fast_forward) {
  const long before = resident_kb();
  sim::Board board;
  board.cpu().set_fast_forward(fast_forward);
  std::string error;
  if (!board.load(elf, &error)) throw std::runtime_error(error);
  const auto start = std::chrono::steady_clock::now();
  board.run_until(static_cast<sim::Picos>(seconds * sim::kPicosPerSecond));
  Result r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.simulated = sim::to_seconds(board.clock().now());
  r.instructions = board.cpu().instructions();
  r.fast_forwarded = board.cpu().stats().fast_forwarded;
  r.rss_kb = resident_kb() - before;
  r.errors = board.diagnostics().errors();
  return r;
}

Result run_image(const std::string& path, double seconds, bool fast_forward) {
  constexpr std::uint64_t kHclk = 80'000'000;
  const long before = resident_kb();
  sim::Scheduler sched;
  sim::Diagnostics diag(sched);
  sim::Cpu cpu(sched, diag);
  cpu.set_fast_forward(fast_forward);
  cpu.set_core_clock([] { return kHclk; });
  cpu.load(sim::ElfImage(path));
  cpu.reset();
  cpu.run_until(static_cast<sim::Picos>(seconds * sim::kPicosPerSecond));
  const auto s = cpu.stats();
  Result r;
  r.wall = s.wall_seconds;
  r.simulated = sim::to_seconds(s.simulated);
  r.instructions = s.instructions;
  r.fast_forwarded = s.fast_forwarded;
  r.rss_kb = resident_kb() - before;
  r.errors = diag.errors();
  return r;
}

// Resident memory per board: eight boards alive at once, each run for 1 s (fast-forward on).
double resident_mb_per_board(const std::string& elf) {
  constexpr int kBoards = 8;
  const long before = resident_kb();
  std::vector<std::unique_ptr<sim::Board>> boards;
  for (int i = 0; i < kBoards; ++i) {
    boards.push_back(std::make_unique<sim::Board>());
    std::string error;
    if (!boards.back()->load(elf, &error)) throw std::runtime_error(error);
    boards.back()->run_until(sim::kPicosPerSecond);
  }
  return static_cast<double>(resident_kb() - before) / 1024.0 / kBoards;
}

void print_row(const char* job, const char* mode, const Result& r) {
  std::printf("%-22s %-6s %12.1f %14llu %14llu %10.1f %8.1f%s\n", job, mode, r.per_wall(),
              static_cast<unsigned long long>(r.instructions), static_cast<unsigned long long>(r.fast_forwarded),
              r.mips(), static_cast<double>(r.rss_kb) / 1024.0, r.errors ? "  (errors reported)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const double image_seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string elf = argc > 2 ? argv[2] : FIRMWARE_ELF;
  const std::string dir = argc > 3 ? argv[3] : ARM_IMAGES_DIR;
  if (image_seconds <= 0) {
    std::fprintf(stderr, "sim_core_bench: the simulated seconds must be a positive number\n");
    return 2;
  }
  struct Job {
    std::string name;
    std::function<Result(bool)> run;
  };
  const Job jobs[] = {
      {"firmware 10 s", [&](bool ff) { return run_board(elf, 10, ff); }},
      {"firmware 60 s", [&](bool ff) { return run_board(elf, 60, ff); }},
      {"bench_poll " + std::to_string(image_seconds).substr(0, 4) + " s",
       [&](bool ff) { return run_image(dir + "/bench_poll.elf", image_seconds, ff); }},
      {"bench_store " + std::to_string(image_seconds).substr(0, 4) + " s",
       [&](bool ff) { return run_image(dir + "/bench_store.elf", image_seconds, ff); }},
  };
  std::printf("%-22s %-6s %12s %14s %14s %10s %8s\n", "job", "mode", "sim s/wall s", "instructions", "fast-forwarded",
              "MIPS", "RSS MB");
  int status = 0;
  for (const auto& job : jobs) {
    try {
      const Result plain = job.run(false);
      const Result fast = job.run(true);
      print_row(job.name.c_str(), "plain", plain);
      print_row(job.name.c_str(), "ff", fast);
      std::printf("%-22s %-6s %11.2fx %s\n", job.name.c_str(), "ratio", fast.per_wall() / plain.per_wall(),
                  fast.instructions == plain.instructions ? "(same instruction count)" : "(INSTRUCTION COUNTS DIFFER)");
      if (fast.instructions != plain.instructions) status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", job.name.c_str(), e.what());
      status = 1;
    }
  }
  try {
    std::printf("resident memory: %.1f MB per board (8 boards at once), %.1f MB for the whole process\n",
                resident_mb_per_board(elf), static_cast<double>(resident_kb()) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boards: %s\n", e.what());
    status = 1;
  }
  return status;
}
