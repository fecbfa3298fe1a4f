// The SVG writer: what a reader of the file finds in it (panels, series, ranges, points).
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "case_name.h"
#include "energy/svg_plot.h"

namespace sim::energy {
namespace {

// Tests axis tick selection on its own, then renders small plots to a string and reads them back
// with regular expressions. Panels and series are found by their data attributes, and drawn
// coordinates are taken from the polylines and compared with the plot area's top and bottom or
// with each other. The helpers know the writer's markup, so a change in attribute order or
// grouping there can fail these tests with the picture unchanged.
struct TickCase {
  double lo, hi;
  int target;
  std::vector<double> want;
};

// Writes the sign as a word, so the case from -3 prints as "minus 3 to 3 in 4"; gtest does not
// allow a '-' in a test name.
void PrintTo(const TickCase& c, std::ostream* os) {
  const auto number = [os](double v) { *os << (v < 0 ? "minus " : "") << std::abs(v); };
  number(c.lo);
  *os << " to ";
  number(c.hi);
  *os << " in " << c.target;
}

class Ticks : public ::testing::TestWithParam<TickCase> {};

TEST_P(Ticks, AreRoundAndEncloseTheRange) {
  const TickCase c = GetParam();
  // Compares the doubles exactly, so a tick that is off by one rounding error fails.
  EXPECT_EQ(nice_ticks(c.lo, c.hi, c.target), c.want);
}

// The target is a wish, not a count: 0 to 23.2 in 4 would need steps of 5.8, which become 10 and
// give three intervals. An empty range still gets an axis: 5 to 5 is spread to 5 to 6.
INSTANTIATE_TEST_SUITE_P(Ranges, Ticks,
                         ::testing::Values(TickCase{0, 10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                           TickCase{0, 23.2, 4, {0, 10, 20, 30}},
                                           TickCase{0, 9, 4, {0, 2.5, 5, 7.5, 10}},
                                           TickCase{-3, 3, 4, {-4, -2, 0, 2, 4}},
                                           TickCase{0, 0.004, 4, {0, 0.001, 0.002, 0.003, 0.004}},
                                           TickCase{5, 5, 4, {5, 5.25, 5.5, 5.75, 6}}),
                         test_names::ByPrint{});

// The attribute `name` of the first element matching `element_re` after `from`.
std::string attr(const std::string& svg, const std::string& element_re, const std::string& name) {
  std::smatch m;
  // The name must come after the text matched by element_re and before the tag's '>'. Since
  // element_re is a pattern, parentheses in a title need escaping. A missing attribute gives an
  // empty string, which std::stod would throw on.
  if (!std::regex_search(svg, m, std::regex(element_re + "[^>]*\\b" + name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

std::vector<std::pair<double, double>> polyline_points(const std::string& group) {
  std::vector<std::pair<double, double>> out;
  std::smatch m;
  if (!std::regex_search(group, m, std::regex("points=\"([^\"]*)\""))) return out;
  // A copy that outlives the loop, because the regex iterators point into it.
  const std::string pts = m[1];
  const std::regex pair("([-0-9.]+),([-0-9.]+)");
  for (auto it = std::sregex_iterator(pts.begin(), pts.end(), pair); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  return out;
}

TEST(SvgPlot, CarriesEveryPanelAndSeriesWithItsRangeAndPointsInsideThePanel) {
  Plot p;
  p.title = "a <run> & more";
  p.x_min = 0;
  p.x_max = 10;
  PlotPanel temp{"temperature", {{"read", "#f00", PlotSeries::Style::Points, {{1, 20}, {2, 21}, {3, 23.5}}}}, {}};
  PlotPanel current{"current (mA)", {{"mean", "#00f", PlotSeries::Style::Step, {{0, 1}, {5, 8}}}}, {}};
  p.panels = {temp, current};
  const std::string svg = render_svg(p);

  EXPECT_NE(svg.find("a &lt;run&gt; &amp; more"), std::string::npos) << "text is escaped";
  EXPECT_EQ(attr(svg, "<svg", "data-x-max"), "10");
  // The readings span 20 to 23.5, yet the axis runs from 0 to 30: it takes in zero and ends on a
  // round tick.
  EXPECT_EQ(attr(svg, "<g class=\"panel\" data-title=\"temperature\"", "data-y-max"), "30");
  EXPECT_EQ(attr(svg, "<g class=\"panel\" data-title=\"temperature\"", "data-y-min"), "0");
  EXPECT_EQ(attr(svg, "<g class=\"panel\" data-title=\"current \\(mA\\)\"", "data-y-max"), "8");
  EXPECT_EQ(attr(svg, "<g class=\"series\" data-name=\"read\"", "data-count"), "3");
  // Counts the points given, not the four corners drawn for them.
  EXPECT_EQ(attr(svg, "<g class=\"series\" data-name=\"mean\"", "data-count"), "2");

  // Three points drawn for the three readings; the step line holds its value to the end.
  const auto read_at = svg.find("data-name=\"read\"");
  // The first closing tag ends the series, which holds only while a series group has no group
  // nested in it.
  const auto read_end = svg.find("</g>", read_at);
  const std::string read = svg.substr(read_at, read_end - read_at);
  std::size_t circles = 0;
  for (auto at = read.find("<circle"); at != std::string::npos; at = read.find("<circle", at + 1)) ++circles;
  EXPECT_EQ(circles, 3u);

  const auto mean_at = svg.find("data-name=\"mean\"");
  const std::string mean = svg.substr(mean_at, svg.find("</g>", mean_at) - mean_at);
  const auto pts = polyline_points(mean);
  const double top = std::stod(attr(svg, "<g class=\"panel\" data-title=\"current \\(mA\\)\"", "data-top"));
  const double bottom = std::stod(attr(svg, "<g class=\"panel\" data-title=\"current \\(mA\\)\"", "data-bottom"));
  ASSERT_EQ(pts.size(), 4u) << "(0,1) (5,1) (5,8) and held to x_max";
  EXPECT_DOUBLE_EQ(pts[1].second, pts[0].second) << "a step keeps its value up to the next point";
  EXPECT_NEAR(pts[2].second, top, 0.01) << "8 mA is the top of a 0..8 axis";
  // SVG y grows downwards, so a higher current has a smaller y and is measured up from the bottom.
  EXPECT_NEAR(pts[0].second, bottom - (bottom - top) / 8, 0.01) << "1 mA is an eighth of the way up";
  EXPECT_GT(pts[3].first, pts[2].first);
}

// A NaN value is a gap: the step stops at its x and starts again at the next point; the values
// themselves are in the file only for a series that asks.
TEST(SvgPlot, AGapBreaksTheLineAndValuesAreWrittenWhenAsked) {
  Plot p;
  p.x_min = 0;
  p.x_max = 8;
  const double gap = std::nan("");
  PlotSeries ratio{"ratio", "#00f", PlotSeries::Style::Step, {{0, 1}, {2, gap}, {4, 3}}, 1.2, true};
  PlotSeries plain{"plain", "#f00", PlotSeries::Style::Step, {{0, 2}}};
  p.panels = {PlotPanel{"ratio", {ratio, plain}, std::make_pair(0.0, 4.0)}};
  const std::string svg = render_svg(p);

  EXPECT_EQ(attr(svg, "<g class=\"series\" data-name=\"ratio\"", "data-values"), "0,1 2,nan 4,3");
  EXPECT_EQ(attr(svg, "<g class=\"series\" data-name=\"ratio\"", "data-count"), "3");
  EXPECT_EQ(attr(svg, "<g class=\"series\" data-name=\"plain\"", "data-values"), "");
  const auto at = svg.find("data-name=\"ratio\"");
  const std::string group = svg.substr(at, svg.find("</g>", at) - at);
  std::vector<std::vector<std::pair<double, double>>> lines;
  // Each substring starts at its own polyline, as polyline_points reads just the first points
  // attribute it meets.
  for (auto i = group.find("<polyline"); i != std::string::npos; i = group.find("<polyline", i + 1))
    lines.push_back(polyline_points(group.substr(i)));
  ASSERT_EQ(lines.size(), 2u) << group;
  ASSERT_EQ(lines[0].size(), 2u) << "(0,1) held to the gap at 2";
  ASSERT_EQ(lines[1].size(), 2u) << "(4,3) held to x_max";
  // These two ends stand for x = 0 and x = 8, which gives a scale without knowing the plot's
  // margins.
  const double x0 = lines[0][0].first, x_end = lines[1][1].first;
  EXPECT_NEAR(lines[0][1].first, x0 + (x_end - x0) / 4, 0.01) << "the first step ends at x = 2 of 8";
  EXPECT_NEAR(lines[1][0].first, x0 + (x_end - x0) / 2, 0.01) << "the second starts at x = 4";
  // The search starts past the opening tag, because data-values there rightly contains "nan".
  EXPECT_EQ(group.find("nan", group.find('>')), std::string::npos) << "no NaN coordinate drawn";
}

TEST(SvgPlot, AnUnwritableFileIsAnError) {
  std::string error;
  EXPECT_FALSE(write_svg(Plot{}, "/nonexistent-dir/plot.svg", &error));
  EXPECT_NE(error.find("/nonexistent-dir/plot.svg"), std::string::npos);
}

}  // namespace
}  // namespace sim::energy
