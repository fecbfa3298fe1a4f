#include "fleet/fleet_file.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

bool parse_double(const std::string& s, double& out) {
  std::size_t used = 0;
  try {
    out = std::stod(s, &used);
  } catch (...) {
    return false;
  }
  return used == s.size() && std::isfinite(out);
}

bool parse_long(const std::string& s, long long& out) {
  std::size_t used = 0;
  try {
    out = std::stoll(s, &used);
  } catch (...) {
    return false;
  }
  return used == s.size();
}

}  // namespace

std::optional<std::vector<FleetNodeRequest>> parse_fleet_text(const std::string& text, std::string* error) {
  std::vector<FleetNodeRequest> nodes;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) -> std::optional<std::vector<FleetNodeRequest>> {
    if (error) *error = "fleet file line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word != "node") return fail("expected 'node', got '" + word + "'");
    FleetNodeRequest request;
    bool sensor_given = false;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
        return fail("expected KEY=VALUE, got '" + word + "'");
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      double d = 0;
      long long n = 0;
      if (key == "temperature" || key == "counts" || key == "profile") {
        if (sensor_given) return fail("more than one of temperature, counts and profile");
        sensor_given = true;
      }
      if (key == "image") {
        request.image = value;
      } else if (key == "temperature") {
        if (!parse_double(value, d)) return fail("temperature '" + value + "' is not a number");
        request.sensor = TemperatureSensor::degrees(d);
        request.degrees = d;
      } else if (key == "counts") {
        if (!parse_long(value, n) || n < 0 || n > TemperatureSensor::kFullScale)
          return fail("counts '" + value + "' is not 0 to 4095");
        request.sensor = TemperatureSensor::counts(static_cast<std::uint16_t>(n));
      } else if (key == "profile") {
        std::string why;
        auto s = TemperatureSensor::from_profile(value, &why);
        if (!s) return fail(why);
        request.sensor = *s;
        request.profile = value;
      } else if (key == "boot") {
        if (!parse_double(value, d) || d < 0 || d > 1e6) return fail("boot '" + value + "' is not 0 to 1e6 seconds");
        request.boot_delay = static_cast<Picos>(std::llround(d * 1e6)) * kPicosPerUs;
      } else if (key == "ppm") {
        if (!parse_long(value, n) || n < -100000 || n > 100000)
          return fail("ppm '" + value + "' is not a whole number from -100000 to 100000");
        request.msi_error_ppm = static_cast<std::int32_t>(n);
      } else {
        return fail("unknown key '" + key + "' (image, temperature, counts, profile, boot, ppm)");
      }
    }
    nodes.push_back(std::move(request));
  }
  if (nodes.empty()) {
    if (error) *error = "fleet file has no node line";
    return std::nullopt;
  }
  return nodes;
}

std::optional<std::vector<FleetNodeRequest>> read_fleet_file(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open fleet file " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse_fleet_text(text.str(), error);
}

std::optional<long> resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace sim
