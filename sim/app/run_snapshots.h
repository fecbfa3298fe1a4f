// --snapshot-at T:FILE and --restore FILE: the board saved whole when its clock reaches T, the
// run going on, and a run started from such a file. Besides the board's own sections a file
// holds the energy account (when the run keeps one) and where each output stood: a restored
// run writes its files afresh from the snapshot's time on, and "outputs" records the byte
// offset of each file of the saved run at that time, so the saved run's files cut there
// compare with the restored run's.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "kernel/snapshot.h"

namespace boardsim {

// A part of the run that keeps state outside the board: saved and restored in a section of its own.
struct ExtraState {
  std::string section;
  std::function<void(sim::StateIo&)> io;
  bool required = true;  // a restore without the section is refused
};

// The firmware's last line of its boot and when the console sent it: kept with a lone board's
// snapshot (section kBootSection), so that a fleet started from the snapshot knows the boot is
// behind it.
inline constexpr std::string_view kBootLine = "Application has started!";
inline constexpr const char* kBootSection = "boot line";
class BootWatch {
 public:
  void byte(sim::Picos t, char c);  // every console byte
  sim::Picos at() const { return at_; }
  bool seen() const { return seen_; }
  void snapshot(sim::StateIo& io) { io(line_, seen_, at_); }

 private:
  std::string line_;  // until the boot line has come
  bool seen_ = false;
  sim::Picos at_ = 0;
};

// Where an output file stood when a snapshot was taken: its option and the bytes written.
struct OutputMark {
  std::string option, path;
  std::uint64_t bytes = 0;
};
void state_io(sim::StateIo& io, OutputMark& m);

// The board's snapshot with the extra parts and the outputs' marks, written to `path`.
bool save_run(sim::Board& board, const std::vector<ExtraState>& extra, const std::vector<OutputMark>& outputs,
              const std::string& path, std::string* error);
// Reads `path` and restores the board and the extra parts; `outputs` gets the saved marks.
bool restore_run(sim::Board& board, const std::vector<ExtraState>& extra, const std::string& path,
                 std::vector<OutputMark>* outputs, std::string* error);

}  // namespace boardsim
