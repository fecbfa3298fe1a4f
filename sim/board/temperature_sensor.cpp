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

}  // namespace

std::optional<TemperatureSensor> TemperatureSensor::from_profile_text(const std::string& text, std::string* error) {
  std::vector<Point> points;
  const std::string refused =
      for_each_line_of_words(text, [&](const std::vector<std::string_view>& fields, std::size_t) -> std::string {
        if (fields.size() != 2) return "expected \"seconds degrees\", two numbers";
        const auto seconds = finite_field(fields[0]);
        const auto celsius = finite_field(fields[1]);
        if (!seconds) return "the time '" + std::string(fields[0]) + "' is not a number";
        if (!celsius) return "the temperature '" + std::string(fields[1]) + "' is not a number";
        Picos t = 0;
        if (!seconds_to_picos(*seconds, t)) return "the time must be 0 to 1e+07 seconds";
        if (!points.empty() && t <= points.back().time) return "times must increase";
        points.push_back({t, *celsius * kCountsPerDegree});
        return "";
      });
  if (!refused.empty()) {
    if (error) *error = "sensor profile " + refused;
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
