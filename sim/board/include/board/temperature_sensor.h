// The analog temperature sensor on PA0: 12.4 converter counts per degree at 12-bit resolution.
// It gives a constant reading or follows a time profile (piecewise linear between its points).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/sim_time.h"

namespace sim {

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

  // The 12-bit count the converter reads at time `t`.
  std::uint16_t counts_at(Picos t) const;

 private:
  struct Point {
    Picos time;
    double counts;
  };
  explicit TemperatureSensor(std::vector<Point> points);
  // Shared by the copies: a fleet of nodes on one profile holds its points once.
  std::shared_ptr<const std::vector<Point>> points_;
};

}  // namespace sim
