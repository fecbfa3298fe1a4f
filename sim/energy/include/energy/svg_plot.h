// A small SVG writer for plots of a run: panels stacked over one shared time axis, each with
// its own value axis and series (lines, steps, points or bands). Written by hand rather than through a
// plotting tool: the output is a few hundred lines of plain SVG, it needs no extra package or
// child process, and tests read the series and axis ranges straight back from its attributes.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::energy {

struct PlotSeries {
  // Band: a filled area from each point's y up to its `upper`, held to the next point's x, as a
  // step holds its value (each bin's lowest and highest value, say).
  enum class Style { Line, Step, Points, Band };
  std::string name;
  std::string color = "#1f77b4";
  Style style = Style::Line;
  // (x, y), x increasing. A y of NaN is a gap: nothing is drawn from its x to the next point.
  std::vector<std::pair<double, double>> points;
  double width = 1.2;  // line width
  // Also write the points' values (data-values="x,y ..."; "x,y,upper" for a band), for readers
  // that check the figures.
  bool write_values = false;
  std::vector<double> upper;  // a band's top, one for each point
  // An error bar at each point, reaching this far above and below it (data-errors="e ..." with
  // write_values); empty: none.
  std::vector<double> errors = {};
};

// A series with its look; points are added after.
inline PlotSeries series(std::string name, std::string color, PlotSeries::Style style, double width = 1.2,
                         bool write_values = false) {
  PlotSeries s;
  s.name = std::move(name);
  s.color = std::move(color);
  s.style = style;
  s.width = width;
  s.write_values = write_values;
  return s;
}

struct PlotPanel {
  std::string title;  // also the value axis' label
  std::vector<PlotSeries> series;
  // Value range; unset: from the data, widened to round ticks (and to include 0 unless the
  // panel zooms).
  std::optional<std::pair<double, double>> y_range;
  // The range from the data alone, not from 0: a ratio between 98 % and 100 % fills the panel.
  bool zoom = false;
};
inline PlotPanel panel(std::string title, bool zoom = false) {
  PlotPanel p;
  p.title = std::move(title);
  p.zoom = zoom;
  return p;
}

struct Plot {
  std::string title;
  std::string x_label = "simulated time (s)";
  double x_min = 0, x_max = 1;
  // Ticks with these texts at these x instead of round numbers, for an axis of names.
  std::vector<std::pair<double, std::string>> x_labels;
  std::vector<PlotPanel> panels;
};

// Round tick values covering [lo, hi] (about `target` of them); the first and last enclose it.
std::vector<double> nice_ticks(double lo, double hi, int target = 5);

std::string render_svg(const Plot& plot);
// False with `error` when the file cannot be written completely.
bool write_svg(const Plot& plot, const std::string& path, std::string* error);

}  // namespace sim::energy
