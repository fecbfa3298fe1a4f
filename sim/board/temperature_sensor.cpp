/*
 * Gives the sensor's temperature over time and the conversions from degrees to volts and to
 * converter counts. A TemperatureSensor holds a list of points in counts: one point for a
 * constant, or several read from a profile, with degrees_at and counts_at both going through the
 * same interpolation. The named parts are a separate path: output() turns degrees into volts
 * limited by the supply, and converter_counts() turns volts into a reading against the reference.
 */
#include "board/temperature_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "kernel/text_in.h"

namespace sim {

// Takes the points as they are. The lookups rely on at least one point and strictly increasing
// times, which the factory functions ensure.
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
  // from_profile_text has already written the reason, so only the path is put in front.
  if (!sensor && error) *error = path + ": " + *error;
  return sensor;
}

namespace {

// One whole field as a finite number.
std::optional<double> finite_field(std::string_view field) {
  const std::string text(field);  // strtod needs the end
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Refuses an empty field, trailing characters as in "12x", and the "inf" and "nan" that strtod
  // accepts.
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
        if (!seconds_to_picos(*seconds, t)) return "the time must be 0 to 10000000 seconds";
        // Compared in picoseconds after conversion, so two times that fall on the same picosecond
        // are refused too. Interpolation divides by the difference between neighbours, which must
        // not be zero.
        if (!points.empty() && t <= points.back().time) return "times must increase";
        points.push_back({t, *celsius * kCountsPerDegree});
        return "";
      });
  if (!refused.empty()) {
    if (error) *error = "sensor profile " + refused;
    return std::nullopt;
  }
  // A text of nothing but comments is refused here, since the lookups take front() and back()
  // without checking.
  if (points.empty()) {
    if (error) *error = "sensor profile has no points";
    return std::nullopt;
  }
  points.shrink_to_fit();
  return TemperatureSensor(std::move(points));
}

double TemperatureSensor::degrees_at(Picos t) const { return counts_unclamped(t) / kCountsPerDegree; }

double TemperatureSensor::counts_unclamped(Picos t) const {
  const std::vector<Point>& points = *points_;
  double c = points.front().counts;
  // Outside the profile the nearest end point holds: the last from its time on, the first up to
  // its own time.
  if (t >= points.back().time) {
    c = points.back().counts;
  } else if (t > points.front().time) {
    // Finds the first point after `t`. As `t` lies strictly between the first and last times, both
    // `next` and the point before it exist.
    auto next = std::upper_bound(points.begin(), points.end(), t, [](Picos v, const Point& p) { return v < p.time; });
    auto prev = next - 1;
    // Between 248 counts at 0 s and 372 at 10 s, 5 s gives f = 0.5 and 310 counts, which is 25
    // degrees.
    const double f = double(t - prev->time) / double(next->time - prev->time);
    c = prev->counts + f * (next->counts - prev->counts);
  }
  return c;
}

std::uint16_t TemperatureSensor::counts_at(Picos t) const {
  const double c = counts_unclamped(t);
  // Clamped before rounding: a reading far beyond the scale (or infinite) is full scale or 0.
  if (!(c > 0.0)) return 0;
  if (c >= double(kFullScale)) return kFullScale;
  return static_cast<std::uint16_t>(std::lround(c));
}

}  // namespace sim

namespace sim {

SensorPart::Output SensorPart::output(double degrees, double supply_volts) const {
  const double v = offset_volts + volts_per_degree * degrees;
  // The negated test also catches NaN, which reads 0 V and counts as clamped. Exactly 0 V is a
  // true output and does not: a TMP35 at 0 degrees is unclamped, at -10 degrees clamped.
  if (!(v > 0.0)) return {0.0, v < 0.0 || std::isnan(v)};
  if (v > supply_volts) return {supply_volts, true};
  return {v, false};
}

// ADI's TMP35/TMP36/TMP37 data sheet: 10 mV/degree with 250 mV at 25 degrees (TMP35), 750 mV at 25
// (TMP36, 0.5 V offset), 20 mV/degree with 500 mV at 25 (TMP37); 2.7 to 5.5 V supply. The turn-on
// time after SHUTDOWN is an estimate.
SensorPart tmp35() {
  return {"TMP35", 0.0, 0.010, 2.7, 500 * kPicosPerUs, "ADI TMP35/TMP36/TMP37 data sheet; turn-on time an estimate"};
}
SensorPart tmp36() {
  return {"TMP36", 0.5, 0.010, 2.7, 500 * kPicosPerUs, "ADI TMP35/TMP36/TMP37 data sheet; turn-on time an estimate"};
}
SensorPart tmp37() {
  return {"TMP37", 0.0, 0.020, 2.7, 500 * kPicosPerUs, "ADI TMP35/TMP36/TMP37 data sheet; turn-on time an estimate"};
}

std::optional<SensorPart> sensor_part_by_name(const std::string& name, std::string* error) {
  if (name == "tmp35") return tmp35();
  if (name == "tmp36") return tmp36();
  if (name == "tmp37") return tmp37();
  if (error) *error = "unknown sensor part '" + name + "' (tmp35, tmp36 or tmp37)";
  return std::nullopt;
}

std::uint16_t converter_counts(double volts, double reference_volts) {
  if (!(volts > 0.0) || !(reference_volts > 0.0)) return 0;
  // The scale has 4096 steps but the top code is 4095, so a voltage equal to the reference needs
  // the limit below. 0.75 V against 3.3 V gives 930.9, read as 931.
  const double c = volts / reference_volts * 4096.0;
  if (c >= TemperatureSensor::kFullScale) return TemperatureSensor::kFullScale;
  return static_cast<std::uint16_t>(std::lround(c));
}

}  // namespace sim
