#include "board/temperature_sensor.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace sim {

TemperatureSensor TemperatureSensor::degrees(double celsius) {
  return TemperatureSensor({{0, celsius * kCountsPerDegree}});
}

TemperatureSensor TemperatureSensor::counts(std::uint16_t c) { return TemperatureSensor({{0, double(c)}}); }

std::optional<TemperatureSensor> TemperatureSensor::from_profile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open sensor profile " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return from_profile_text(text.str(), error);
}

std::optional<TemperatureSensor> TemperatureSensor::from_profile_text(const std::string& text, std::string* error) {
  std::vector<Point> points;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    double seconds = 0, celsius = 0;
    if (!(fields >> seconds)) continue;  // blank or comment line
    std::string rest;
    if (!(fields >> celsius) || (fields >> rest) || seconds < 0 ||
        (!points.empty() && seconds * double(kPicosPerSecond) <= double(points.back().time))) {
      if (error) *error = "sensor profile line " + std::to_string(number) + ": expected increasing \"seconds degrees\"";
      return std::nullopt;
    }
    points.push_back({static_cast<Picos>(seconds * double(kPicosPerSecond)), celsius * kCountsPerDegree});
  }
  if (points.empty()) {
    if (error) *error = "sensor profile has no points";
    return std::nullopt;
  }
  return TemperatureSensor(std::move(points));
}

std::uint16_t TemperatureSensor::counts_at(Picos t) const {
  double c = points_.front().counts;
  if (t >= points_.back().time) {
    c = points_.back().counts;
  } else if (t > points_.front().time) {
    auto next = std::upper_bound(points_.begin(), points_.end(), t,
                                 [](Picos v, const Point& p) { return v < p.time; });
    auto prev = next - 1;
    const double f = double(t - prev->time) / double(next->time - prev->time);
    c = prev->counts + f * (next->counts - prev->counts);
  }
  return static_cast<std::uint16_t>(std::clamp(std::lround(c), 0L, long(kFullScale)));
}

}  // namespace sim
