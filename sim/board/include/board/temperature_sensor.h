// The analog temperature sensor on PA0: the temperature it sees (a constant or a time profile,
// piecewise linear between its points) and, for a named part, its transfer function to volts. The
// firmware reads 12.4 converter counts a degree: what a 10 mV/degree part with no offset gives at
// a 3.3 V reference. Without a part the board reads the temperature at that scale whatever the
// reference (the ideal sensor); with one, the converter reads the part's volts against the supply.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/sim_time.h"

namespace sim {

// A part's transfer function: offset + slope x degrees, in volts. On a single supply it cannot
// drive below 0 V (a zero-offset part reads 0 below 0 degrees) nor above its supply.
struct SensorPart {
  std::string_view name;
  double offset_volts = 0;  // at 0 degrees
  double volts_per_degree = 0;
  double min_supply_volts = 0;
  Picos turn_on = 0;  // from SHUTDOWN released to an output within its accuracy
  std::string_view source;

  struct Output {
    double volts = 0;
    bool clamped = false;  // the transfer function asks for more than the output can give
  };
  Output output(double degrees, double supply_volts) const;
};

SensorPart tmp35();
SensorPart tmp36();
SensorPart tmp37();
// "tmp35", "tmp36" or "tmp37"; nullopt with `error` otherwise.
std::optional<SensorPart> sensor_part_by_name(const std::string& name, std::string* error);
// What a 12-bit converter with `reference_volts` at VREF+ reads for `volts`.
std::uint16_t converter_counts(double volts, double reference_volts);

class TemperatureSensor {
 public:
  static constexpr double kCountsPerDegree = 12.4;
  static constexpr std::uint16_t kFullScale = 4095;
  // The most a profile file may hold: about a million points, 11 days at one a second.
  static constexpr std::size_t kMaxProfileBytes = std::size_t{16} << 20;

  static TemperatureSensor degrees(double celsius);
  static TemperatureSensor counts(std::uint16_t counts);
  // A text file with one "seconds degrees" pair a line ('#' starts a comment), times increasing,
  // of at most kMaxProfileBytes.
  static std::optional<TemperatureSensor> from_profile(const std::string& path, std::string* error);
  static std::optional<TemperatureSensor> from_profile_text(const std::string& text, std::string* error);

  // The 12-bit count the ideal sensor gives at time `t`.
  std::uint16_t counts_at(Picos t) const;
  // The temperature at time `t` (a count given as such stands for count / 12.4 degrees).
  double degrees_at(Picos t) const;

 private:
  struct Point {
    Picos time;
    double counts;
  };
  explicit TemperatureSensor(std::vector<Point> points);
  double counts_unclamped(Picos t) const;
  // Shared by the copies: a fleet of nodes on one profile holds its points once.
  std::shared_ptr<const std::vector<Point>> points_;
};

}  // namespace sim
