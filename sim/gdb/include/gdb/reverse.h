// Going back in time under a debugger, by running again: while a debugger is attached the
// board is saved at intervals of simulated time, and a step or continue backwards restores the
// latest snapshot before the point it goes back to and runs forward to it (the runs are
// deterministic, so the same instructions run at the same times). A stop after going back is
// exact to the instruction, with the same rules as a stop going forward.
//
// Memory: at most kMaxSnapshots snapshots of about 90 KB (RAM and the models' state); when
// full, every other one of the older half is dropped, so the newest stretch keeps the finest
// intervals and going back further re-runs longer stretches.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::gdb {

class Reverse {
 public:
  static constexpr Picos kInterval = 100 * kPicosPerMs;
  static constexpr std::size_t kMaxSnapshots = 128;

  explicit Reverse(Board& board) : board_(board) {}

  // State kept outside the board that goes back with it (the energy account of the run).
  void set_extra(std::function<void(StateIo&)> io) { extra_ = std::move(io); }
  // History starts here (a debugger attached); all of it goes when it detaches.
  void start() {
    saved_.clear();
    frontier_ = 0;
    note(true);
  }
  void clear() { saved_.clear(); }
  bool active() const { return !saved_.empty(); }
  // Before each stretch the board runs forward: a snapshot when one is due.
  void note(bool force = false);

  // The instruction before the present one (a stop before it); false: the present one is the
  // first of the history (the board stays there).
  bool step_back();
  // Back to the latest stop at a breakpoint or watchpoint before the present point; false:
  // none in the history (the board is at its start).
  bool continue_back();

  std::size_t snapshots() const { return saved_.size(); }
  std::size_t bytes() const;
  // How far forward the board has run: outputs below it have been written already.
  std::uint64_t frontier() const { return frontier_; }

 private:
  struct Saved {
    std::uint64_t instructions = 0;
    Picos time = 0;
    Snapshot board;
    std::vector<std::uint8_t> extra;
  };
  void restore(const Saved& s);
  // The latest snapshot at or before `count` instructions.
  const Saved* before(std::uint64_t count) const;
  // Runs to the count with no breakpoint or watchpoint; false if it is never reached by `limit`.
  bool run_to_count(std::uint64_t count, Picos limit);
  // Runs on to the next stop of the debugger's points or to `count`, stepping over a watched
  // instruction it stopped on; true at a point's stop before `count`.
  bool run_to_point(std::uint64_t count, Picos limit);
  void thin();
  bool find_back();

  Board& board_;
  std::function<void(StateIo&)> extra_;
  std::vector<Saved> saved_;
  std::uint64_t frontier_ = 0;
};

}  // namespace sim::gdb
