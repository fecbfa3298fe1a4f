// The node's current over a run in time bins, for a plot: the mean (charge over the bin), the
// lowest and the highest current of each bin, so that a send of a few milliseconds shows in a bin
// of any width. Bounded memory: when the bins would exceed the limit, pairs are merged and the
// width doubles, so a run of any length fits.
#pragma once
#include <cstddef>
#include <limits>
#include <vector>

#include "energy/account.h"

namespace sim::energy {

class CurrentTrace {
 public:
  struct Bin {
    Picos start = 0;
    Picos width = 0;
    Charge charge = 0;
    // The highest and lowest current that lasted some time in the bin.
    PicoAmps peak = 0;
    PicoAmps low = std::numeric_limits<PicoAmps>::max();
    double mean_ma() const { return width ? static_cast<double>(charge) / static_cast<double>(width) * 1e-9 : 0; }
    friend void state_io(StateIo& io, Bin& b) {
      SIM_STATE_FIELDS(io, b, start, width, charge, peak, low);
      io.times(b.start);
    }
  };

  CurrentTrace(Picos bin_width, std::size_t max_bins, Picos start, PicoAmps current);
  // The current is `current` from `t` on (t never goes back).
  void change(Picos t, PicoAmps current);
  // The bins up to `now`, the last one partly filled.
  std::vector<Bin> bins(Picos now) const;
  Picos bin_width() const { return width_; }
  // The bins and where the trace stands (the bin width and their number are configuration).
  void snapshot(StateIo& io) {
    io(last_, current_, bins_);
    io.times(last_);
  }

 private:
  void advance(Picos t);
  void merge();

  Picos width_;
  std::size_t max_bins_;
  Picos last_;
  PicoAmps current_;
  std::vector<Bin> bins_;
};

}  // namespace sim::energy
