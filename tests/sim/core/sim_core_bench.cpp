// Speed report of the simulated core (not a test): runs the benchmark images at 80 MHz for a
// given simulated time and prints instructions per wall second and simulated seconds per
// wall second.
//   sim_core_bench [simulated seconds per image, default 1] [image directory]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cpu.h"
#include "core/elf_image.h"

namespace {

struct Result {
  sim::Cpu::Stats stats;
  std::size_t errors;
};

Result run_image(const std::string& path, double seconds, std::uint64_t hclk) {
  sim::Scheduler sched;
  sim::Diagnostics diag(sched);
  sim::Cpu cpu(sched, diag);
  cpu.set_core_clock([hclk] { return hclk; });
  cpu.load(sim::ElfImage(path));
  cpu.reset();
  cpu.run_until(static_cast<sim::Picos>(seconds * sim::kPicosPerSecond));
  return Result{cpu.stats(), diag.errors()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string dir = argc > 2 ? argv[2] : ARM_IMAGES_DIR;
  constexpr std::uint64_t kHclk = 80'000'000;
  std::printf("%-12s %14s %10s %10s %12s %10s\n", "image", "instructions", "wall s", "MIPS", "sim s/wall s",
              "slices");
  int status = 0;
  for (const char* name : {"bench_poll", "bench_store", "systick_period"}) {
    try {
      const Result r = run_image(dir + "/" + name + ".elf", seconds, kHclk);
      std::printf("%-12s %14llu %10.3f %10.1f %12.3f %10llu%s\n", name,
                  static_cast<unsigned long long>(r.stats.instructions), r.stats.wall_seconds, r.stats.mips(),
                  r.stats.simulated_per_wall(), static_cast<unsigned long long>(r.stats.slices),
                  r.errors ? "  (errors reported)" : "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", name, e.what());
      status = 1;
    }
  }
  return status;
}
