// Figures of the cycle model (not a test): the CoreMark-like mix (bench_mix) as iterations per
// second per MHz under instruction timing and under cycle timing, at zero wait states and at
// 80 MHz's four with the prefetch buffer and the caches; then the main job (the firmware on the
// board for 600 simulated seconds) under both timings, in pairs one after the other, with the
// median speed of cycles against instructions.
//   sim_cycle_bench [simulated seconds of the main job, default 600] [firmware ELF] [image directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "cortexm/cpu.h"
#include "cortexm/elf_image.h"

namespace {

constexpr std::uint32_t kIterations = 200;
constexpr int kPairs = 7;  // runs of the main job under each timing, alternating

struct MixRun {
  double cycles_per_iteration = 0;
  std::uint32_t crc = 0;
};

MixRun run_mix(const std::string& path, sim::Cpu::Timing timing, const sim::Cpu::FlashTiming& flash) {
  sim::Scheduler sched;
  sim::Diagnostics diag{sched};
  sim::Cpu cpu{sched, diag};
  const sim::ElfImage elf(path);
  cpu.set_core_clock([] { return 80'000'000ull; });
  cpu.load(elf);
  cpu.set_timing(timing);
  cpu.set_flash_timing(flash);
  cpu.write_u32(*elf.symbol("cfg_iterations"), kIterations);
  cpu.reset();
  const std::uint32_t done = *elf.symbol("done");
  for (int ms = 1; ms <= 2000 && cpu.read_u32(done) != 0x600D'D0E5; ++ms) cpu.run_until(ms * sim::kPicosPerMs);
  if (cpu.read_u32(done) != 0x600D'D0E5) throw std::runtime_error("bench_mix did not finish");
  return {static_cast<double>(cpu.read_u32(*elf.symbol("cycles"))) / kIterations, cpu.read_u32(*elf.symbol("crc"))};
}

double run_main_job(const std::string& elf, double seconds, sim::Cpu::Timing timing, std::uint64_t* instructions) {
  sim::BoardConfig config;
  config.timing = timing;
  sim::Board board(config);
  std::string error;
  if (!board.load(elf, &error)) throw std::runtime_error(error);
  const auto start = std::chrono::steady_clock::now();
  board.run_until(static_cast<sim::Picos>(seconds * sim::kPicosPerSecond));
  *instructions = board.cpu().instructions();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const std::string firmware = argc > 2 ? argv[2] : FIRMWARE_ELF;
  const std::string dir = argc > 3 ? argv[3] : ARM_IMAGES_DIR;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "sim_cycle_bench: the simulated seconds must be a positive number\n");
    return 2;
  }
  try {
    const std::string mix = dir + "/bench_mix.elf";
    using T = sim::Cpu::Timing;
    const sim::Cpu::FlashTiming none{0, false, false, false}, art{4, true, true, true};
    std::printf("CoreMark-like mix (bench_mix, GCC -O2), %u iterations, the same binary:\n", kIterations);
    std::printf("  %-36s %12s %12s %8s\n", "timing", "per iter", "iter/s/MHz", "crc");
    const struct {
      const char* name;
      T timing;
      sim::Cpu::FlashTiming flash;
    } rows[] = {{"instructions", T::Instructions, none},
                {"cycles, flash 0 wait states", T::Cycles, none},
                {"cycles, 4 wait states, prefetch+ART", T::Cycles, art},
                {"cycles, 4 wait states, no accelerator", T::Cycles, {4, false, false, false}}};
    for (const auto& r : rows) {
      const MixRun m = run_mix(mix, r.timing, r.flash);
      std::printf("  %-36s %12.0f %12.3f %8x\n", r.name, m.cycles_per_iteration, 1e6 / m.cycles_per_iteration, m.crc);
    }
    std::printf("\nMain job (firmware on the board, %.0f simulated s), %d runs each, alternating:\n", seconds, kPairs);
    std::uint64_t insns_i = 0, insns_c = 0;
    std::vector<double> wall_i, wall_c;
    for (int i = 0; i < kPairs; ++i) {
      wall_i.push_back(run_main_job(firmware, seconds, T::Instructions, &insns_i));
      wall_c.push_back(run_main_job(firmware, seconds, T::Cycles, &insns_c));
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double mi = median(wall_i), mc = median(wall_c);
    std::printf("  instructions: %.3f s wall (median), %.0f simulated s per wall s, %llu instructions\n", mi,
                seconds / mi, static_cast<unsigned long long>(insns_i));
    std::printf("  cycles:       %.3f s wall (median), %.0f simulated s per wall s, %llu instructions\n", mc,
                seconds / mc, static_cast<unsigned long long>(insns_c));
    std::printf("  cycles run at %.1f %% of the speed of instructions\n", 100.0 * mi / mc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_cycle_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
