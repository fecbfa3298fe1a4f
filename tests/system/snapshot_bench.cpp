// Snapshot benchmark (a report, not a test): what saving and restoring one board costs in time
// and bytes (what a fleet would pay to roll a node back on a late packet), and how long gdb's
// reverse-continue takes to go back over the last simulated seconds of a run to a watchpoint.
// Targets: save and restore at most 1 ms and at most the RAM plus the models' state in bytes;
// the reverse-continue under 1 s of wall time for 10 simulated seconds.
//
//   snapshot_bench [--repeat N] [--seconds S]   (defaults 200 and 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "gdb/reverse.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::Picos;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  double median = 0, worst = 0;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

bool load(sim::Board& b) {
  std::string error;
  if (b.load(FIRMWARE_ELF, &error)) return true;
  std::fprintf(stderr, "snapshot_bench: %s\n", error.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned repeat = 200;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    char* end = nullptr;
    if (a == "--repeat" && i + 1 < argc) {
      repeat = static_cast<unsigned>(std::strtoul(argv[++i], &end, 10));
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], &end);
    } else {
      std::fprintf(stderr, "usage: snapshot_bench [--repeat N] [--seconds S]\n");
      return 2;
    }
    if (!end || *end || repeat == 0 || !(seconds > 0 && seconds <= 3600)) {
      std::fprintf(stderr, "snapshot_bench: bad value for %s: %s\n", a.c_str(), argv[i]);
      return 2;
    }
  }

  // Save and restore, on a board sending its readings.
  sim::Board board;
  if (!load(board)) return 1;
  board.run_until(2500 * kPicosPerMs);
  std::vector<double> save_ms, restore_ms, encode_ms, decode_ms;
  sim::Snapshot snap;
  std::vector<std::uint8_t> file;
  for (unsigned i = 0; i < repeat; ++i) {
    auto t = Clock::now();
    snap = board.save();
    save_ms.push_back(ms_since(t));
    t = Clock::now();
    std::string error;
    if (!board.restore(snap, &error)) {
      std::fprintf(stderr, "snapshot_bench: %s\n", error.c_str());
      return 1;
    }
    restore_ms.push_back(ms_since(t));
    t = Clock::now();
    file = snap.encode();
    encode_ms.push_back(ms_since(t));
    t = Clock::now();
    if (!sim::Snapshot::decode(file, &error)) return 1;
    decode_ms.push_back(ms_since(t));
  }
  std::size_t ram = sim::Cpu::kSram1Size + sim::Cpu::kSram2Size, largest = 0;
  std::string largest_name;
  for (const auto& [name, bytes] : snap.sections())
    if (name != "core" && bytes.size() > largest) {
      largest = bytes.size();
      largest_name = name;
    }
  std::printf("One board (default image, at %.1f s), %u times:\n", 2.5, repeat);
  const auto row = [](const char* what, const Figures& f, const char* target) {
    std::printf("  %-28s median %8.3f ms   worst %8.3f ms   %s\n", what, f.median, f.worst, target);
  };
  row("save (Board::save)", figures(save_ms), "(target <= 1 ms)");
  row("restore (Board::restore)", figures(restore_ms), "(target <= 1 ms)");
  row("to the file's bytes", figures(encode_ms), "");
  row("from the file's bytes", figures(decode_ms), "");
  std::printf(
      "  state %zu bytes (RAM %zu, the rest the registers and models; largest model section '%s', %zu);"
      " the file %zu bytes\n",
      snap.state_bytes(), ram, largest_name.c_str(), largest, file.size());

  // Reverse-continue over the last `seconds` of a run, as gdb's bc: a watchpoint on a word the
  // firmware writes only at start-up (the radio's structure, copied in once).
  sim::Board run;
  if (!load(run)) return 1;
  sim::gdb::Reverse reverse(run);
  reverse.start();
  const Picos start = 200 * kPicosPerMs, end = start + static_cast<Picos>(seconds * kPicosPerSecond);
  auto t = Clock::now();
  for (Picos at = 10 * kPicosPerMs; at <= end; at += 10 * kPicosPerMs) {
    reverse.note();  // as the gdb server does before each stretch
    run.run_until(at);
  }
  const double forward_ms = ms_since(t);
  const std::uint32_t watched = *run.symbol("myNRF");
  auto& dbg = run.cpu().debugger();
  if (!dbg.add_watchpoint(watched, 4, sim::WatchKind::Write)) return 1;
  const Picos before = run.clock().now();
  t = Clock::now();
  const bool found = reverse.continue_back();
  const double back_ms = ms_since(t);
  const Picos back_to = run.clock().now();
  std::printf("\nReverse-continue to a watchpoint (default image):\n");
  std::printf("  forward %.2f simulated s with a snapshot every %.0f ms: %.1f ms wall; %zu snapshots, %zu bytes\n",
              static_cast<double>(before) / kPicosPerSecond,
              static_cast<double>(sim::gdb::Reverse::kInterval) / kPicosPerMs, forward_ms, reverse.snapshots(),
              reverse.bytes());
  std::printf("  back %s from %.3f s to %.6f s (%.2f simulated s): %.1f ms wall   (target < 1000 ms for 10 s)\n",
              found ? "to the write" : "to the start (no write found)", static_cast<double>(before) / kPicosPerSecond,
              static_cast<double>(back_to) / kPicosPerSecond, static_cast<double>(before - back_to) / kPicosPerSecond,
              back_ms);
  return found ? 0 : 1;
}
