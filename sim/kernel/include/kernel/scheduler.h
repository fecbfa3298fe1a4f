// The virtual clock: a queue of timed events that every model schedules on. Events due at the
// same instant run in the order they were scheduled, so a run is deterministic.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/sim_time.h"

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
  bool pending(EventId id) const { return live(id) != nullptr; }

  std::optional<Picos> next_time() const;
  // The earliest event other than `id`, and whether `id` is the earliest of all.
  std::optional<Picos> next_time_except(EventId id) const;
  bool is_next(EventId id) const { return !heap_.empty() && live(id) && slots_[slot_of(id)].heap_pos == 0; }
  // Events run so far.
  std::uint64_t ran() const { return ran_; }

  // A queued event's place among those due at the same time (later scheduled, later run) and
  // its due time; 0 and nullopt for one that ran or was cancelled.
  std::uint64_t order_of(EventId id) const;
  std::optional<Picos> due_of(EventId id) const;
  // For a restore of a board: schedules `cb` at `when` in the place `order` had when it was
  // saved (an order of the saved scheduler's, below its next_order()).
  EventId at_order(Picos when, std::uint64_t order, Callback cb);
  // What a saved board's scheduler is besides its events: its time, the order the next event
  // will take, the events run. restore_clock() drops every queued event first: each model
  // schedules its own again, with at_order().
  struct Clock {
    Picos now = 0;
    std::uint64_t next_order = 1;
    std::uint64_t ran = 0;
  };
  Clock clock_state() const { return {now_, next_seq_, ran_}; }
  void restore_clock(const Clock& c);
  // Every queued event as (due time, order), in the order they will run.
  std::vector<std::pair<Picos, std::uint64_t>> queued() const;
  std::size_t queued_count() const { return heap_.size(); }

  // Moves time forward to `t`; never backwards. The caller (the CPU) runs due events itself.
  void advance_to(Picos t);
  // Runs every event due at or before now, including those that due events schedule for now;
  // each sees now() at its own due time, and now() is back where it was afterwards.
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
  // A binary heap on (time, sequence) of the queued events, each held in a slot that knows its
  // place in the heap: no allocation per event once the slots are there, and a cancel finds its
  // event at once. An id is the slot and the slot's use count, so the id of an event that ran or
  // was cancelled never names a later event in the same slot.
  struct Entry {
    Key key;
    std::uint32_t slot;
  };
  struct Slot {
    Callback cb;
    std::uint64_t uses = 0;
    std::int64_t heap_pos = -1;  // -1: free
  };
  static constexpr unsigned kSlotBits = 24;
  static std::uint32_t slot_of(EventId id) { return static_cast<std::uint32_t>(id & ((1u << kSlotBits) - 1)); }
  const Slot* live(EventId id) const;
  void place(std::size_t pos, const Entry& e);
  void sift_up(std::size_t pos);
  void sift_down(std::size_t pos);
  void remove_at(std::size_t pos);
  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::function<void()> on_new_earliest_;
};

}  // namespace sim
