// A record kept for looking back (console lines, packets, reports): the newest `limit` entries,
// so that a run of any length holds a bounded amount of it. Whoever needs everything listens
// as the entries come; total() still counts them all.
#pragma once
#include <cstddef>
#include <deque>
#include <utility>

namespace sim {

template <typename T>
class History {
 public:
  static constexpr std::size_t kDefaultLimit = 1024;

  explicit History(std::size_t limit = kDefaultLimit) : limit_(limit ? limit : 1) {}

  void push_back(T v) {
    if (items_.size() == limit_) items_.pop_front();
    items_.push_back(std::move(v));
    ++total_;
  }
  // Keeps at most `limit` (at least 1) from now on, dropping the oldest beyond it.
  void set_limit(std::size_t limit) {
    limit_ = limit ? limit : 1;
    while (items_.size() > limit_) items_.pop_front();
  }
  void clear() {
    items_.clear();
    total_ = 0;
  }

  // Entries kept (the newest), and every entry ever added.
  std::size_t size() const { return items_.size(); }
  std::size_t total() const { return total_; }
  std::size_t dropped() const { return total_ - items_.size(); }
  std::size_t limit() const { return limit_; }
  bool empty() const { return items_.empty(); }

  const T& operator[](std::size_t i) const { return items_[i]; }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::size_t limit_;
  std::deque<T> items_;
  std::size_t total_ = 0;
};

}  // namespace sim
