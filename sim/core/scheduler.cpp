/*
 * Keeps callbacks in a queue keyed by time and then sequence number, beside an index from id to
 * key, so that cancel needs no scan. run_next moves the clock to the earliest entry and has
 * run_due call whatever is due by then.
 */
#include "core/scheduler.h"

namespace sim {

Scheduler::EventId Scheduler::at(Picos when, Callback cb) {
  if (when < now_) when = now_;
  const std::uint64_t seq = next_seq_++;
  const EventId id = seq;
  const bool earliest = queue_.empty() || when < queue_.begin()->first.first;
  queue_.emplace(Key{when, seq}, std::make_pair(id, std::move(cb)));
  index_.emplace(id, Key{when, seq});
  if (earliest && on_new_earliest_) on_new_earliest_();
  return id;
}

bool Scheduler::cancel(EventId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  queue_.erase(it->second);
  index_.erase(it);
  return true;
}

std::optional<Picos> Scheduler::next_time() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

std::optional<Picos> Scheduler::next_time_except(EventId id) const {
  for (const auto& [key, event] : queue_)
    if (event.first != id) return key.first;
  return std::nullopt;
}

void Scheduler::advance_to(Picos t) {
  if (t > now_) now_ = t;
}

void Scheduler::run_due() {
  while (!queue_.empty() && queue_.begin()->first.first <= now_) {
    // The entry leaves both maps before its callback runs, so the callback may add or cancel
    // events freely; one it adds for the present time runs in this same loop.
    auto node = queue_.extract(queue_.begin());
    index_.erase(node.mapped().first);
    ++ran_;
    node.mapped().second();
  }
}

bool Scheduler::run_next() {
  auto t = next_time();
  if (!t) return false;
  advance_to(*t);
  run_due();
  return true;
}

}  // namespace sim
