// Timed steps a model keeps in its state as plain entries (when each is due and what it does),
// with the scheduler's events beside them as bookkeeping: what a snapshot saves is the list,
// and rearm() schedules the list again after it was restored.
//
//   struct ModelState { std::vector<Due<std::uint8_t>> flags_due; ... } s_;
//   DueEvents<std::uint8_t> flag_events_{clock, s_.flags_due, [this](std::uint8_t f) { set_flags(f); }};
//   flag_events_.add(clock.now() + delay, flags);
//
// An entry leaves the list before its step runs; entries due at the same instant run in the
// order they were added, as the scheduler's events do.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "kernel/scheduler.h"

namespace sim {

template <class What>
struct Due {
  Picos at = 0;
  What what{};
};

template <class What>
class DueEvents {
 public:
  using Run = std::function<void(const What&)>;

  DueEvents(Scheduler& clock, std::vector<Due<What>>& list, Run run)
      : clock_(clock), list_(list), run_(std::move(run)) {}
  ~DueEvents() { cancel_events(); }
  DueEvents(const DueEvents&) = delete;
  DueEvents& operator=(const DueEvents&) = delete;

  void add(Picos at, What what) {
    list_.push_back({at, std::move(what)});
    arm(at);
  }
  // Every step dropped: the list empties and nothing runs.
  void clear() {
    cancel_events();
    list_.clear();
  }
  // The list was restored: its events are scheduled again.
  void rearm() {
    cancel_events();
    for (const auto& d : list_) arm(d.at);
  }
  // The same in the places among simultaneous events they had when saved (orders(), one per
  // entry); false when the counts differ.
  bool rearm(const std::vector<std::uint64_t>& orders) {
    cancel_events();
    if (orders.size() != list_.size()) return false;
    for (std::size_t i = 0; i < list_.size(); ++i) arm(list_[i].at, orders[i]);
    return true;
  }
  std::vector<std::uint64_t> orders() const {
    std::vector<std::uint64_t> o;
    for (auto id : ids_) o.push_back(clock_.order_of(id));
    return o;
  }

 private:
  void arm(Picos at, std::uint64_t order = 0) {
    const std::uint64_t key = ++next_key_;
    keys_.push_back(key);
    auto run = [this, key] { fire(key); };
    ids_.push_back(order ? clock_.at_order(at, order, std::move(run)) : clock_.at(at, std::move(run)));
  }
  void fire(std::uint64_t key) {
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) return;
    const auto i = it - keys_.begin();
    Due<What> d = std::move(list_[static_cast<std::size_t>(i)]);
    keys_.erase(it);
    ids_.erase(ids_.begin() + i);
    list_.erase(list_.begin() + i);
    run_(d.what);
  }
  void cancel_events() {
    for (auto id : ids_) clock_.cancel(id);
    ids_.clear();
    keys_.clear();
  }

  Scheduler& clock_;
  std::vector<Due<What>>& list_;
  Run run_;
  std::vector<std::uint64_t> keys_;  // one per entry of the list, in the same order
  std::vector<Scheduler::EventId> ids_;
  std::uint64_t next_key_ = 0;
};

}  // namespace sim
