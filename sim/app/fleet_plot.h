// The fleet's plot (--plot with --nodes N): the base station's delivery ratio and the packets
// sent and delivered, per interval of the delivery ratio, against simulated time. Drawn by the
// run plot's SVG writer.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "energy/svg_plot.h"
#include "fleet/fleet_stats.h"
#include "kernel/sim_time.h"

namespace sim {

// `bins` as the fleet's stats hold them (by the data packets' start, `interval` long); the
// intervals after the last packet, up to `end`, count none. A ratio is a gap where nothing
// was sent. The title names a `result` other than "passed" (an interrupted run, for one).
energy::Plot make_fleet_plot(const std::vector<FleetBin>& bins, Picos interval, Picos end, std::size_t nodes,
                             const std::string& result = "passed");

}  // namespace sim
