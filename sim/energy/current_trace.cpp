/*
 * Turns a stepwise current into a bounded row of equal time bins holding charge, peak and low. A
 * change first books the elapsed time at the old current. When a full row needs another bin,
 * neighbours merge in pairs and the width doubles, so a long run costs resolution, not memory.
 */
#include "energy/current_trace.h"

#include <algorithm>

namespace sim::energy {

// The bin limit is made even and at least 2, so that merge() leaves no bin unpaired: 5 becomes 6.
CurrentTrace::CurrentTrace(Picos bin_width, std::size_t max_bins, Picos start, PicoAmps current)
    : width_(std::max<Picos>(1, bin_width)),
      max_bins_(std::max<std::size_t>(2, max_bins + max_bins % 2)),
      last_(start),
      current_(current) {
  bins_.push_back(Bin{start, width_, 0});
}

void CurrentTrace::advance(Picos t) {
  while (last_ < t) {
    Bin& b = bins_.back();
    const Picos end = b.start + width_;
    const Picos upto = std::min(end, t);
    if (upto > last_) {
      b.charge += static_cast<Charge>(current_) * (upto - last_);
      b.peak = std::max(b.peak, current_);
      b.low = std::min(b.low, current_);
    }
    last_ = upto;
    if (last_ == end) {
      // With 4 bins of width 10 from 0, reaching 40 leaves bins at 0 and 20, and the next opens at
      // 40 with width 20.
      if (bins_.size() == max_bins_) merge();
      bins_.push_back(Bin{bins_.back().start + width_, width_, 0});
    }
  }
}

void CurrentTrace::merge() {
  std::vector<Bin> merged;
  merged.reserve(bins_.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bins_.size(); i += 2)
    merged.push_back(Bin{bins_[i].start, 2 * width_, bins_[i].charge + bins_[i + 1].charge,
                         std::max(bins_[i].peak, bins_[i + 1].peak), std::min(bins_[i].low, bins_[i + 1].low)});
  // Merges happen only when every bin is full and the count is even: the bins stay on the grid.
  bins_ = std::move(merged);
  width_ *= 2;
}

void CurrentTrace::change(Picos t, PicoAmps current) {
  advance(t);
  current_ = current;
}

std::vector<CurrentTrace::Bin> CurrentTrace::bins(Picos now) const {
  CurrentTrace copy = *this;
  copy.advance(now);
  std::vector<Bin> out = copy.bins_;
  if (!out.empty()) {
    Bin& last = out.back();
    // The last bin ends at `now`; one that has only just opened has no width and is dropped.
    last.width = now > last.start ? std::min(now - last.start, copy.width_) : 0;
    if (last.width == 0) out.pop_back();
  }
  return out;
}

}  // namespace sim::energy
