/*
 * Draws a plot as one SVG text, built from top to bottom in a string stream. The layout is fixed
 * in pixels first, then each panel settles its value range, writes its frame and grid, and draws
 * its series over them with their legend entries. Two mappings carry all data to the page: one for
 * x, shared by the panels, and one for y, made anew for each panel. The data ranges, panel edges
 * and, on request, the raw values also go into data- attributes, so a reader need not work back
 * from pixels.
 */
#include "energy/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "kernel/text_out.h"

namespace sim::energy {

namespace {

// Pixels. The plot area is 1000 - 80 - 180 = 740 wide; the right margin holds the legend.
constexpr double kWidth = 1000, kPanelHeight = 200, kLeft = 80, kRight = 180, kTop = 40, kGap = 40, kBottom = 50;

// Six significant digits, for data values and tick texts; a NaN is written out as text too.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string coord(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The range a panel needs for its points, the reach of their error bars and the tops of bands.
// Unzoomed it starts at 0..0, so 0 is always inside; zoomed it starts inverted, so the first value
// sets both ends.
std::pair<double, double> data_range(const PlotPanel& p) {
  double lo = p.zoom ? INFINITY : 0, hi = p.zoom ? -INFINITY : 0;  // values are drawn from 0 unless zoomed
  const auto take = [&](double y) {
    if (std::isnan(y)) return;  // a gap
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  };
  for (const auto& s : p.series) {
    for (std::size_t i = 0; i < s.points.size(); ++i) {
      // `errors` may be shorter than `points`; a point without one counts as its bare value.
      const double y = s.points[i].second, e = i < s.errors.size() ? std::abs(s.errors[i]) : 0.0;
      take(y - e);
      take(y + e);
    }
    for (double y : s.upper) take(y);
  }
  if (lo > hi) lo = hi = 0;  // no data
  // Readings from 99.2 to 99.6 get the range 98.9 to 99.9.
  if (p.zoom && hi - lo < 1) {
    // At least a unit, centred: a steady reading is a line mid-panel, not noise blown up.
    const double mid = (lo + hi) / 2;
    lo = mid - 0.5;
    hi = mid + 0.5;
  }
  if (hi <= lo) hi = lo + 1;  // one value: a unit above it
  return {lo, hi};
}

}  // namespace

// The step is the smallest of 1, 2, 2.5, 5 or 10 times a power of ten that is not below the span
// divided by `target`. For 0 to 8.5 and a target of 4 that share is 2.125, the step 2.5 and the
// ticks 0, 2.5, 5, 7.5 and 10. An empty or reversed range is taken as one unit from `lo`.
std::vector<double> nice_ticks(double lo, double hi, int target) {
  // A span lost in the values' rounding would make steps that do not move.
  if (!(hi - lo > 1e-9 * std::max({1.0, std::abs(lo), std::abs(hi)}))) hi = lo + 1;
  const double raw = (hi - lo) / std::max(1, target);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * mag >= raw) {
      step = m * mag;
      break;
    }
  std::vector<double> ticks;
  // The slack keeps a `lo` that lies on a tick from dropping a whole step: 0.3 / 0.1 comes out
  // just under 3 in doubles.
  const double first = std::floor(lo / step + 1e-9) * step;
  // At least one tick is made, and the last reaches `hi` within the slack, so summed rounding
  // errors add no extra one. A sum that should be 0 but misses it by a hair is stored as 0.
  for (double t = first; ticks.empty() || ticks.back() < hi - 1e-9 * step; t += step)
    ticks.push_back(std::abs(t) < 1e-12 * step ? 0.0 : t);
  return ticks;
}

std::string render_svg(const Plot& plot) {
  const double plot_w = kWidth - kLeft - kRight;
  const double n = static_cast<double>(plot.panels.size());
  // Names on the x axis are written slanted, below the panels, with room made for the longest.
  std::size_t longest = 0;
  for (const auto& l : plot.x_labels) longest = std::max(longest, l.second.size());
  // A longest name of 20 bytes adds 70 pixels to the height; the cap is 200.
  const double names = plot.x_labels.empty() ? 0.0 : std::min(200.0, 3.5 * static_cast<double>(longest));
  // Gaps lie between panels only: two panels without names take 40 + 400 + 40 + 50 = 530.
  const double height = kTop + n * kPanelHeight + std::max(0.0, n - 1) * kGap + kBottom + names;
  const double x_span = plot.x_max > plot.x_min ? plot.x_max - plot.x_min : 1;
  // Unlike the y mapping below, this one does not clamp: an x outside the axis lands outside the
  // frame.
  const auto sx = [&](double x) { return kLeft + (x - plot.x_min) / x_span * plot_w; };
  std::vector<std::pair<double, std::string>> x_ticks = plot.x_labels;
  if (x_ticks.empty())
    for (double t : nice_ticks(plot.x_min, plot.x_max, 10)) x_ticks.emplace_back(t, num(t));

  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height << "\" viewBox=\"0 0 "
    << kWidth << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\""
    << " data-x-min=\"" << num(plot.x_min) << "\" data-x-max=\"" << num(plot.x_max) << "\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"" << kWidth / 2 << "\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" << xml_text(plot.title)
    << "</text>\n";

  for (std::size_t pi = 0; pi < plot.panels.size(); ++pi) {
    const PlotPanel& panel = plot.panels[pi];
    const double top = kTop + pi * (kPanelHeight + kGap);
    const double bottom = top + kPanelHeight;
    // Plain variables, not a structured binding: the lambda below captures them (C++20 allows
    // capturing bindings only from clang 16 on).
    const auto range = panel.y_range ? *panel.y_range : data_range(panel);
    double lo = range.first, hi = range.second;
    // With a range from the data, the frame is widened to the outer ticks. A range set by the
    // caller stays as given, and ticks beyond it are skipped below.
    std::vector<double> y_ticks = nice_ticks(lo, hi, 4);
    if (!panel.y_range) {
      lo = y_ticks.front();
      hi = y_ticks.back();
    }
    const double y_span = hi > lo ? hi - lo : 1;
    // SVG's y grows downwards, hence the subtraction from `bottom`. Values outside the range are
    // drawn on the frame's edge. A range set by the caller must not be reversed, as std::clamp
    // needs lo <= hi.
    const auto sy = [&](double y) { return bottom - (std::clamp(y, lo, hi) - lo) / y_span * kPanelHeight; };

    o << "<g class=\"panel\" data-title=\"" << xml_text(panel.title) << "\" data-y-min=\"" << num(lo)
      << "\" data-y-max=\"" << num(hi) << "\" data-top=\"" << coord(top) << "\" data-bottom=\"" << coord(bottom)
      << "\">\n";
    o << "<rect x=\"" << kLeft << "\" y=\"" << coord(top) << "\" width=\"" << plot_w << "\" height=\"" << kPanelHeight
      << "\" fill=\"none\" stroke=\"#444\"/>\n";
    o << "<text x=\"" << kLeft << "\" y=\"" << coord(top - 6) << "\" font-weight=\"bold\">" << xml_text(panel.title)
      << "</text>\n";
    for (double t : y_ticks) {
      if (t < lo - 1e-9 * y_span || t > hi + 1e-9 * y_span) continue;
      o << "<line class=\"grid\" x1=\"" << kLeft << "\" x2=\"" << kLeft + plot_w << "\" y1=\"" << coord(sy(t))
        << "\" y2=\"" << coord(sy(t)) << "\" stroke=\"#ddd\"/>"
        << "<text class=\"y-tick\" x=\"" << kLeft - 6 << "\" y=\"" << coord(sy(t) + 4) << "\" text-anchor=\"end\">"
        << num(t) << "</text>\n";
    }
    for (const auto& [t, label] : x_ticks) {
      // The x axis is not widened to its ticks: for 0 to 9.5 the ticks run to 10, and that last
      // one is dropped here.
      if (t < plot.x_min - 1e-9 * x_span || t > plot.x_max + 1e-9 * x_span) continue;
      o << "<line class=\"grid\" x1=\"" << coord(sx(t)) << "\" x2=\"" << coord(sx(t)) << "\" y1=\"" << coord(top)
        << "\" y2=\"" << coord(bottom) << "\" stroke=\"#eee\"/>\n";
      // Every panel gets the grid lines, but only the lowest one the texts.
      if (pi + 1 == plot.panels.size() && plot.x_labels.empty())
        o << "<text class=\"x-tick\" x=\"" << coord(sx(t)) << "\" y=\"" << coord(bottom + 16)
          << "\" text-anchor=\"middle\">" << xml_text(label) << "</text>\n";
      else if (pi + 1 == plot.panels.size())
        o << "<text class=\"x-tick\" x=\"" << coord(sx(t)) << "\" y=\"" << coord(bottom + 14)
          << "\" text-anchor=\"end\" transform=\"rotate(-30 " << coord(sx(t)) << " " << coord(bottom + 14) << ")\">"
          << xml_text(label) << "</text>\n";
    }
    for (std::size_t si = 0; si < panel.series.size(); ++si) {
      const PlotSeries& s = panel.series[si];
      o << "<g class=\"series\" data-name=\"" << xml_text(s.name) << "\" data-count=\"" << s.points.size() << "\"";
      // A band whose `upper` does not match its points one to one is drawn as a plain line through
      // them.
      const bool band = s.style == PlotSeries::Style::Band && s.upper.size() == s.points.size();
      if (s.write_values) {
        o << " data-values=\"";
        for (std::size_t i = 0; i < s.points.size(); ++i) {
          o << (i ? " " : "") << num(s.points[i].first) << "," << num(s.points[i].second);
          if (band) o << "," << num(s.upper[i]);
        }
        o << "\"";
        if (!s.errors.empty()) {
          o << " data-errors=\"";
          for (std::size_t i = 0; i < s.errors.size(); ++i) o << (i ? " " : "") << num(s.errors[i]);
          o << "\"";
        }
      }
      o << " stroke=\"" << s.color << "\" fill=\"" << s.color << "\">\n";
      const bool step = s.style == PlotSeries::Style::Step;
      if (band) {
        // The top edge forward, the bottom edge back, each held to the next point's x.
        o << "<polygon stroke=\"none\" fill-opacity=\"0.45\" points=\"";
        const auto until = [&](std::size_t i) { return i + 1 < s.points.size() ? s.points[i + 1].first : plot.x_max; };
        // Points (0, 1) and (1, 2) with tops 3 and 4 on an axis ending at 2 give the corners (0,3)
        // (1,3) (1,4) (2,4), then back (2,2) (1,2) (1,1) (0,1).
        for (std::size_t i = 0; i < s.points.size(); ++i)
          o << coord(sx(s.points[i].first)) << "," << coord(sy(s.upper[i])) << " " << coord(sx(until(i))) << ","
            << coord(sy(s.upper[i])) << " ";
        for (std::size_t i = s.points.size(); i-- > 0;)
          o << coord(sx(until(i))) << "," << coord(sy(s.points[i].second)) << " " << coord(sx(s.points[i].first)) << ","
            << coord(sy(s.points[i].second)) << " ";
        o << "\"/>\n";
      } else if (s.style == PlotSeries::Style::Points) {
        for (const auto& [x, y] : s.points)
          if (!std::isnan(y)) o << "<circle cx=\"" << coord(sx(x)) << "\" cy=\"" << coord(sy(y)) << "\" r=\"2.5\"/>\n";
      } else {
        // One polyline for each run of points between gaps; a step holds its value up to the gap.
        for (std::size_t i = 0; i < s.points.size();) {
          if (std::isnan(s.points[i].second)) {
            ++i;
            continue;
          }
          o << "<polyline fill=\"none\" stroke-width=\"" << num(s.width) << "\" points=\"";
          // This loop moves the outer loop's `i`, leaving it on the gap or at the end, where the
          // next run is looked for.
          for (const std::size_t first = i; i < s.points.size() && !std::isnan(s.points[i].second); ++i) {
            const auto [x, y] = s.points[i];
            // The corner of a step: the previous value is carried to this x before the jump.
            if (step && i > first) o << coord(sx(x)) << "," << coord(sy(s.points[i - 1].second)) << " ";
            o << coord(sx(x)) << "," << coord(sy(y)) << " ";
          }
          if (step) {
            // The run has at least one point, so `i - 1` is valid and is its last one.
            const double until = i < s.points.size() ? s.points[i].first : plot.x_max;
            o << coord(sx(until)) << "," << coord(sy(s.points[i - 1].second));
          }
          o << "\"/>\n";
        }
      }
      // Drawn over whatever the style has drawn. Both ends go through the clamped mapping, so a
      // bar too long for the range stops at the frame.
      for (std::size_t i = 0; i < s.errors.size() && i < s.points.size(); ++i) {
        const auto [x, y] = s.points[i];
        if (std::isnan(y)) continue;
        const double e = std::abs(s.errors[i]);
        const std::string cx = coord(sx(x)), l = coord(sx(x) - 4), r = coord(sx(x) + 4);
        const std::string y1 = coord(sy(y - e)), y2 = coord(sy(y + e));
        o << "<path class=\"error-bar\" fill=\"none\" d=\"M" << cx << "," << y1 << "V" << y2 << "M" << l << "," << y1
          << "H" << r << "M" << l << "," << y2 << "H" << r << "\"/><circle cx=\"" << cx << "\" cy=\"" << coord(sy(y))
          << "\" r=\"3\"/>\n";
      }
      const double ly = top + 14 + 16 * si;
      // The legend entry sits inside the series' group, so the square inherits its colour while
      // the text must set its own.
      o << "<rect x=\"" << kLeft + plot_w + 12 << "\" y=\"" << coord(ly - 9) << "\" width=\"10\" height=\"10\"/>"
        << "<text x=\"" << kLeft + plot_w + 28 << "\" y=\"" << coord(ly) << "\" stroke=\"none\" fill=\"black\">"
        << xml_text(s.name) << "</text>\n";
      o << "</g>\n";
    }
    o << "</g>\n";
  }
  o << "<text x=\"" << kLeft + plot_w / 2 << "\" y=\"" << height - 12 << "\" text-anchor=\"middle\">"
    << xml_text(plot.x_label) << "</text>\n</svg>\n";
  return o.str();
}

bool write_svg(const Plot& plot, const std::string& path, std::string* error) {
  // The whole text is rendered before the writer is called.
  return write_text_file(path, render_svg(plot), error);
}

}  // namespace sim::energy
