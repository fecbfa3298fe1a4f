#include "kernel/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

const Scheduler::Slot* Scheduler::live(EventId id) const {
  const std::uint32_t s = slot_of(id);
  if (s >= slots_.size()) return nullptr;
  const Slot& slot = slots_[s];
  return slot.heap_pos >= 0 && (id >> kSlotBits) == slot.uses ? &slot : nullptr;
}

void Scheduler::place(std::size_t pos, const Entry& e) {
  heap_[pos] = e;
  slots_[e.slot].heap_pos = static_cast<std::int64_t>(pos);
}

void Scheduler::sift_up(std::size_t pos) {
  const Entry e = heap_[pos];
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!(e.key < heap_[parent].key)) break;
    place(pos, heap_[parent]);
    pos = parent;
  }
  place(pos, e);
}

void Scheduler::sift_down(std::size_t pos) {
  const Entry e = heap_[pos];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].key < heap_[child].key) ++child;
    if (!(heap_[child].key < e.key)) break;
    place(pos, heap_[child]);
    pos = child;
  }
  place(pos, e);
}

// Takes the entry at `pos` out of the heap and frees its slot (the callback stays in the slot
// for the caller to take).
void Scheduler::remove_at(std::size_t pos) {
  const std::uint32_t slot = heap_[pos].slot;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (pos < heap_.size()) {
    place(pos, last);
    if (pos > 0 && last.key < heap_[(pos - 1) / 2].key)
      sift_up(pos);
    else
      sift_down(pos);
  }
  slots_[slot].heap_pos = -1;
  free_slots_.push_back(slot);
}

Scheduler::EventId Scheduler::at(Picos when, Callback cb) { return at_order(when, next_seq_++, std::move(cb)); }

Scheduler::EventId Scheduler::at_order(Picos when, std::uint64_t order, Callback cb) {
  if (when < now_) when = now_;
  const bool earliest = heap_.empty() || when < heap_.front().key.first;
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    if (slots_.size() >= (1u << kSlotBits)) throw std::length_error("Scheduler: too many events queued at once");
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.cb = std::move(cb);
  ++s.uses;  // from 1: no id is 0, which the models keep for "none"
  heap_.push_back(Entry{Key{when, order}, slot});
  sift_up(heap_.size() - 1);
  if (earliest && on_new_earliest_) on_new_earliest_();
  return (s.uses << kSlotBits) | slot;
}

bool Scheduler::cancel(EventId id) {
  const Slot* s = live(id);
  if (!s) return false;
  const std::uint32_t slot = slot_of(id);
  remove_at(static_cast<std::size_t>(s->heap_pos));
  slots_[slot].cb = nullptr;  // what the callback holds goes now, as it did with the event
  return true;
}

std::optional<Picos> Scheduler::next_time() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().key.first;
}

std::optional<Picos> Scheduler::next_time_except(EventId id) const {
  if (heap_.empty()) return std::nullopt;
  if (!is_next(id)) return heap_.front().key.first;
  // The earliest after the first is one of its two children.
  std::optional<Picos> t;
  for (std::size_t c = 1; c <= 2 && c < heap_.size(); ++c) {
    if (!t || heap_[c].key.first < *t) t = heap_[c].key.first;
  }
  return t;
}

std::uint64_t Scheduler::order_of(EventId id) const {
  const Slot* s = live(id);
  return s ? heap_[static_cast<std::size_t>(s->heap_pos)].key.second : 0;
}

std::optional<Picos> Scheduler::due_of(EventId id) const {
  const Slot* s = live(id);
  if (!s) return std::nullopt;
  return heap_[static_cast<std::size_t>(s->heap_pos)].key.first;
}

void Scheduler::restore_clock(const Clock& c) {
  while (!heap_.empty()) {
    const std::uint32_t slot = heap_.back().slot;
    remove_at(heap_.size() - 1);
    slots_[slot].cb = nullptr;
  }
  now_ = c.now;
  next_seq_ = c.next_order;
  ran_ = c.ran;
}

std::vector<std::pair<Picos, std::uint64_t>> Scheduler::queued() const {
  std::vector<std::pair<Picos, std::uint64_t>> keys;
  keys.reserve(heap_.size());
  for (const auto& e : heap_) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void Scheduler::advance_to(Picos t) {
  if (t > now_) now_ = t;
}

// The core stops between its blocks, so its time may be past an event's when the event runs:
// the event still sees its own time (what it stamps, what it schedules after), and the clock
// is back at the core's time once all are served.
void Scheduler::run_due() {
  const Picos until = now_;
  while (!heap_.empty() && heap_.front().key.first <= until) {
    const std::uint32_t slot = heap_.front().slot;
    now_ = heap_.front().key.first;
    remove_at(0);
    Callback cb = std::move(slots_[slot].cb);
    slots_[slot].cb = nullptr;
    ++ran_;
    cb();
  }
  now_ = std::max(now_, until);
}

bool Scheduler::run_next() {
  auto t = next_time();
  if (!t) return false;
  advance_to(*t);
  run_due();
  return true;
}

}  // namespace sim
