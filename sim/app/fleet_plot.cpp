#include "fleet_plot.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kernel/diagnostics.h"

namespace sim {

energy::Plot make_fleet_plot(const std::vector<FleetBin>& bins, Picos interval, Picos end, std::size_t nodes,
                             const std::string& result) {
  using Style = energy::PlotSeries::Style;
  using energy::panel;
  using energy::series;
  constexpr double kGap = std::numeric_limits<double>::quiet_NaN();
  energy::Plot p;
  p.title = "fleet of " + std::to_string(nodes) + " nodes: delivery at the base station";
  if (result != "passed") p.title += " (" + result + ")";
  p.x_min = 0;
  p.x_max = end > 0 ? to_seconds(end) : 1;

  energy::PlotSeries ratio = series("per interval", "#1f77b4", Style::Step, 1.5, true);
  energy::PlotSeries cumulative = series("cumulative", "#d62728", Style::Line, 1.5, true);
  // Sent wide and light under delivered: where they are equal, both still show.
  energy::PlotSeries sent = series("sent", "#9ecae1", Style::Step, 6, true);
  energy::PlotSeries delivered = series("delivered", "#2ca02c", Style::Step, 1.5, true);
  std::uint64_t sent_so_far = 0, delivered_so_far = 0;
  double lowest = 100;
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
    if (b.sent) lowest = std::min(lowest, ratio.points.back().second);
  }

  // The ratio's axis from a little below the lowest interval to 100 %: 98.5 to 100 % fills the
  // panel instead of lying on its frame.
  energy::PlotPanel ratios = panel("delivery ratio (%)");
  const double margin = std::max(0.5, (100 - lowest) * 0.1);
  ratios.y_range = std::make_pair(std::max(0.0, lowest - margin), 100.0);
  ratios.series.push_back(std::move(ratio));
  ratios.series.push_back(std::move(cumulative));
  p.panels.push_back(std::move(ratios));
  energy::PlotPanel packets = panel(strprintf("packets per interval (%g s)", to_seconds(interval)), true);
  packets.series.push_back(std::move(sent));
  packets.series.push_back(std::move(delivered));
  p.panels.push_back(std::move(packets));
  return p;
}

}  // namespace sim
