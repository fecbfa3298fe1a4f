// The virtual clock: a queue of timed events that every model schedules on. Events due at the
// same instant run in the order they were scheduled, so a run is deterministic.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/sim_time.h"

namespace sim {

class Scheduler {
 public:
  using Callback = std::function<void()>;
  using EventId = std::uint64_t;

  Picos now() const { return now_; }

  // Schedules `cb` at `when` (an instant already past means "now").
  EventId at(Picos when, Callback cb);
  EventId after(Picos delay, Callback cb) { return at(now_ + delay, std::move(cb)); }
  // Returns false when the event has already run or was cancelled.
  bool cancel(EventId id);
  bool pending(EventId id) const { return index_.count(id) != 0; }

  std::optional<Picos> next_time() const;
  // The earliest event other than `id`, and whether `id` is the earliest of all.
  std::optional<Picos> next_time_except(EventId id) const;
  bool is_next(EventId id) const { return !queue_.empty() && queue_.begin()->second.first == id; }
  // Events run so far.
  std::uint64_t ran() const { return ran_; }

  // Moves time forward to `t`; never backwards. The caller (the CPU) runs due events itself.
  void advance_to(Picos t);
  // Runs every event due at or before now, including those that due events schedule for now.
  void run_due();
  // Advances to the next event and runs everything due then. False when nothing is queued.
  bool run_next();

  // Called whenever an event is scheduled earlier than every other queued one: the CPU uses
  // it to end its current slice so that the event is not served late.
  void set_on_new_earliest(std::function<void()> fn) { on_new_earliest_ = std::move(fn); }

 private:
  using Key = std::pair<Picos, std::uint64_t>;
  Picos now_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t ran_ = 0;
  std::map<Key, std::pair<EventId, Callback>> queue_;
  std::unordered_map<EventId, Key> index_;
  std::function<void()> on_new_earliest_;
};

}  // namespace sim
