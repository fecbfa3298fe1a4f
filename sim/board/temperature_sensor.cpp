#include "board/temperature_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "kernel/text_in.h"

namespace sim {

TemperatureSensor::TemperatureSensor(std::vector<Point> points)
    : points_(std::make_shared<const std::vector<Point>>(std::move(points))) {}

TemperatureSensor TemperatureSensor::degrees(double celsius) {
  return TemperatureSensor({{0, celsius * kCountsPerDegree}});
}

TemperatureSensor TemperatureSensor::counts(std::uint16_t c) { return TemperatureSensor({{0, double(c)}}); }

std::optional<TemperatureSensor> TemperatureSensor::from_profile(const std::string& path, std::string* error) {
  std::string why;
  const auto text = read_input_file(path, {"sensor profile", kMaxProfileBytes}, &why);
  if (!text) {
    if (error) *error = "sensor profile " + path + ": " + why;
    return std::nullopt;
  }
  auto sensor = from_profile_text(*text, error);
  if (!sensor && error) *error = path + ": " + *error;
  return sensor;
}

namespace {

// One whole field as a finite number.
std::optional<double> finite_field(std::string_view field) {
  const std::string text(field);  // strtod needs the end
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The blank-separated fields of `line`, at most `max` + 1 of them.
std::size_t split_fields(std::string_view line, std::string_view* out, std::size_t max) {
  constexpr std::string_view kBlank = " \t\r\v\f";
  std::size_t n = 0;
  while (n <= max) {
    const std::size_t start = line.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(kBlank), line.size());
    if (n < max) out[n] = line.substr(0, end);
    ++n;
    line.remove_prefix(end);
  }
  return n;
}

}  // namespace

std::optional<TemperatureSensor> TemperatureSensor::from_profile_text(const std::string& text, std::string* error) {
  std::vector<Point> points;
  std::string why;
  std::size_t bad_line = 0;
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    const auto refuse = [&](std::string what) {
      why = std::move(what);
      bad_line = number;
      return false;
    };
    line = line.substr(0, line.find('#'));
    std::string_view fields[2];
    const std::size_t n = split_fields(line, fields, 2);
    if (n == 0) return true;  // blank or comment line
    if (n != 2) return refuse("expected \"seconds degrees\", two numbers");
    const auto seconds = finite_field(fields[0]);
    const auto celsius = finite_field(fields[1]);
    if (!seconds) return refuse("the time '" + std::string(fields[0]) + "' is not a number");
    if (!celsius) return refuse("the temperature '" + std::string(fields[1]) + "' is not a number");
    Picos t = 0;
    if (!seconds_to_picos(*seconds, t)) return refuse("the time must be 0 to 1e+07 seconds");
    if (!points.empty() && t <= points.back().time) return refuse("times must increase");
    points.push_back({t, *celsius * kCountsPerDegree});
    return true;
  });
  if (bad_line != 0) {
    if (error) *error = "sensor profile line " + std::to_string(bad_line) + ": " + why;
    return std::nullopt;
  }
  if (points.empty()) {
    if (error) *error = "sensor profile has no points";
    return std::nullopt;
  }
  points.shrink_to_fit();
  return TemperatureSensor(std::move(points));
}

std::uint16_t TemperatureSensor::counts_at(Picos t) const {
  const std::vector<Point>& points = *points_;
  double c = points.front().counts;
  if (t >= points.back().time) {
    c = points.back().counts;
  } else if (t > points.front().time) {
    auto next = std::upper_bound(points.begin(), points.end(), t, [](Picos v, const Point& p) { return v < p.time; });
    auto prev = next - 1;
    const double f = double(t - prev->time) / double(next->time - prev->time);
    c = prev->counts + f * (next->counts - prev->counts);
  }
  // Clamped before rounding: a reading far beyond the scale (or infinite) is full scale or 0.
  if (!(c > 0.0)) return 0;
  if (c >= double(kFullScale)) return kFullScale;
  return static_cast<std::uint16_t>(std::lround(c));
}

}  // namespace sim
