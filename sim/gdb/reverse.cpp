#include "gdb/reverse.h"

namespace sim::gdb {

void Reverse::note(bool force) {
  Cpu& cpu = board_.cpu();
  frontier_ = std::max(frontier_, cpu.instructions());
  if (!force && !saved_.empty() && board_.clock().now() < saved_.back().time + kInterval) return;
  if (!saved_.empty() && saved_.back().instructions == cpu.instructions() && saved_.back().time == board_.clock().now())
    return;
  Saved s;
  s.instructions = cpu.instructions();
  s.time = board_.clock().now();
  s.board = board_.save();
  if (extra_) {
    StateIo io;
    extra_(io);
    s.extra = std::move(io.bytes());
  }
  saved_.push_back(std::move(s));
  if (saved_.size() > kMaxSnapshots) thin();
}

void Reverse::thin() {
  // The first (the start of the history) stays; of the older half, every other one goes.
  std::vector<Saved> kept;
  const std::size_t half = saved_.size() / 2;
  for (std::size_t i = 0; i < saved_.size(); ++i)
    if (i == 0 || i >= half || i % 2 == 0) kept.push_back(std::move(saved_[i]));
  saved_ = std::move(kept);
}

std::size_t Reverse::bytes() const {
  std::size_t n = 0;
  for (const auto& s : saved_) n += s.board.state_bytes() + s.extra.size();
  return n;
}

void Reverse::restore(const Saved& s) {
  std::string error;
  if (!board_.restore(s.board, &error)) board_.diagnostics().sim_error("gdb", "going back: " + error);
  if (extra_ && !s.extra.empty()) {
    StateIo io(s.extra);
    extra_(io);
  }
}

const Reverse::Saved* Reverse::before(std::uint64_t count) const {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    if (it->instructions <= count) return &*it;
  return nullptr;
}

bool Reverse::run_to_count(std::uint64_t count, Picos limit) {
  DebugControl& dbg = board_.cpu().debugger();
  const DebugControl::Points points = dbg.points();
  dbg.set_points({});
  dbg.stop_at_count(count);
  // A stop of another kind on the way (a trapped fault, the firmware's BKPT) is run through.
  for (int tries = 0; tries < 16 && dbg.model_state().stop_at_count != DebugControl::kNoCount; ++tries)
    if (board_.run_until(limit) != Cpu::StopReason::Debug) break;
  dbg.stop_at_count(DebugControl::kNoCount);
  dbg.set_points(points);
  return board_.cpu().instructions() == count;
}

bool Reverse::run_to_point(std::uint64_t count, Picos limit) {
  DebugControl& dbg = board_.cpu().debugger();
  if (dbg.event().kind == DebugEvent::Kind::Watchpoint && dbg.model_state().watch_before) {
    // Stopped on the instruction that makes the access: it runs once without the points.
    const DebugControl::Points points = dbg.points();
    dbg.set_points({});
    dbg.single_step();
    board_.run_until(limit);
    dbg.set_points(points);
  }
  dbg.stop_at_count(count);
  const auto reason = board_.run_until(limit);
  const bool counted = dbg.model_state().stop_at_count == DebugControl::kNoCount;
  dbg.stop_at_count(DebugControl::kNoCount);
  return reason == Cpu::StopReason::Debug && !counted && board_.cpu().instructions() < count;
}

bool Reverse::step_back() {
  const std::uint64_t now = board_.cpu().instructions();
  const Picos limit = board_.clock().now() + kPicosPerMs;
  if (saved_.empty() || now <= saved_.front().instructions) {
    if (!saved_.empty()) restore(saved_.front());
    return false;
  }
  const Saved* s = before(now - 1);
  restore(*s);
  run_to_count(now - 1, limit);
  return true;
}

bool Reverse::continue_back() {
  // Going back, a watchpoint stops after the instruction that made the access (as undoing it
  // would meet it): GDB steps back over that instruction itself, as it steps over it forward.
  DebugControl& dbg = board_.cpu().debugger();
  const bool before = dbg.model_state().watch_before;
  dbg.set_watch_stops_before(false);
  const bool found = find_back();
  dbg.set_watch_stops_before(before);
  return found;
}

bool Reverse::find_back() {
  const std::uint64_t now = board_.cpu().instructions();
  const Picos limit = board_.clock().now() + kPicosPerMs;
  // From the latest snapshot back: the last stop of a point in a stretch before `end`.
  std::uint64_t end = now;
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->instructions >= end) continue;
    restore(*it);
    unsigned stops = 0;
    while (run_to_point(end, limit)) ++stops;
    if (stops > 0) {
      restore(*it);
      for (unsigned i = 0; i < stops; ++i) run_to_point(end, limit);
      return true;
    }
    end = it->instructions;
  }
  if (!saved_.empty()) restore(saved_.front());
  return false;
}

}  // namespace sim::gdb
