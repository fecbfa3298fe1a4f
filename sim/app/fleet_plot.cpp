#include "fleet_plot.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kernel/diagnostics.h"

namespace sim {

energy::Plot make_fleet_plot(const std::vector<FleetBin>& bins, Picos interval, Picos end, std::size_t nodes,
                             const std::string& result) {
  using Style = energy::PlotSeries::Style;
  constexpr double kGap = std::numeric_limits<double>::quiet_NaN();
  energy::Plot p;
  p.title = "fleet of " + std::to_string(nodes) + " nodes: delivery at the base station";
  if (result != "passed") p.title += " (" + result + ")";
  p.x_min = 0;
  p.x_max = end > 0 ? to_seconds(end) : 1;

  energy::PlotSeries ratio{"per interval", "#1f77b4", Style::Step, {}, 1.2, true};
  energy::PlotSeries cumulative{"cumulative", "#d62728", Style::Line, {}, 1.2, true};
  energy::PlotSeries sent{"sent", "#1f77b4", Style::Step, {}, 3, true};  // wide: delivered draws over it
  energy::PlotSeries delivered{"delivered", "#2ca02c", Style::Step, {}, 1.2, true};
  std::uint64_t sent_so_far = 0, delivered_so_far = 0;
  // Every interval of the run, the empty ones after the last packet too, so the steps end
  // where the run does.
  for (std::size_t i = 0; interval > 0 && static_cast<Picos>(i) * interval < end; ++i) {
    const FleetBin b = i < bins.size()
                           ? bins[i]
                           : FleetBin{static_cast<Picos>(i) * interval, static_cast<Picos>(i + 1) * interval, 0, 0};
    const double from = to_seconds(b.from), to = to_seconds(std::min(b.to, end));
    ratio.points.emplace_back(from, b.sent ? 100.0 * double(b.delivered) / double(b.sent) : kGap);
    sent.points.emplace_back(from, double(b.sent));
    delivered.points.emplace_back(from, double(b.delivered));
    sent_so_far += b.sent;
    delivered_so_far += b.delivered;
    // Each interval's end: all packets up to there.
    if (sent_so_far) cumulative.points.emplace_back(to, 100.0 * double(delivered_so_far) / double(sent_so_far));
  }

  energy::PlotPanel ratios{"delivery ratio (%)", {}, std::make_pair(0.0, 100.0)};
  ratios.series.push_back(std::move(ratio));
  ratios.series.push_back(std::move(cumulative));
  p.panels.push_back(std::move(ratios));
  energy::PlotPanel packets{strprintf("packets per interval (%g s)", to_seconds(interval)), {}, {}};
  packets.series.push_back(std::move(sent));
  packets.series.push_back(std::move(delivered));
  p.panels.push_back(std::move(packets));
  return p;
}

}  // namespace sim
