/*
 * Turns fleet text, one "node" line of KEY=VALUE words per node, into a list of node requests. The
 * path-taking reader loads the file under a size limit and hands its text to the parser.
 * Acceptance is all or nothing: one refused line discards the nodes gathered before it. Failures
 * come back as an empty optional, with the reason written only if the caller passed an error
 * pointer. A separate helper reads the process's own resident memory from Linux procfs.
 */
#include "fleet/fleet_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string_view>

#include "kernel/text_in.h"

namespace sim {

namespace {

// Accepts a value only if the whole string is a number: "12x" stops after 2 of 3 characters and
// fails. stod also reads "inf" and "nan", which the finite check rejects. On failure out may
// already be overwritten.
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
  // A profile named by many nodes is read once; the sensors share its points.
  std::map<std::string, TemperatureSensor, std::less<>> profiles;
  // The callback's return value is the verdict on a line: an empty string accepts it, other text
  // becomes the refusal.
  const std::string refused =
      for_each_line_of_words(text, [&](const std::vector<std::string_view>& words, std::size_t) -> std::string {
        if (words[0] != "node") return "expected 'node', got '" + std::string(words[0]) + "'";
        // Checked before adding, so exactly kMaxFleetNodes nodes are accepted and the next node
        // line is refused.
        if (nodes.size() == kMaxFleetNodes) return "more than " + std::to_string(kMaxFleetNodes) + " nodes";
        FleetNodeRequest request;
        bool sensor_given = false;
        for (std::size_t w = 1; w < words.size(); ++w) {
          const std::string word(words[w]);
          const auto eq = word.find('=');
          // Splits at the first '=', so a value may itself contain '='. Both "=5" and "image=" are
          // refused.
          if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
            return "expected KEY=VALUE, got '" + word + "'";
          const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
          double d = 0;
          long long n = 0;
          // One flag covers all three sensor keys, so repeating the same one is refused too. A
          // repeated image, boot or ppm simply overwrites the earlier value.
          if (key == "temperature" || key == "counts" || key == "profile") {
            if (sensor_given) return "more than one of temperature, counts and profile";
            sensor_given = true;
          }
          if (key == "image") {
            request.image = value;
          } else if (key == "temperature") {
            if (!parse_double(value, d)) return "temperature '" + value + "' is not a number";
            request.sensor = TemperatureSensor::degrees(d);
            request.degrees = d;
          } else if (key == "counts") {
            if (!parse_long(value, n) || n < 0 || n > TemperatureSensor::kFullScale)
              return "counts '" + value + "' is not 0 to 4095";
            request.sensor = TemperatureSensor::counts(static_cast<std::uint16_t>(n));
          } else if (key == "profile") {
            auto known = profiles.find(value);
            if (known == profiles.end()) {
              std::string unread;
              auto s = TemperatureSensor::from_profile(value, &unread);
              if (!s) return unread;
              // Only a profile that loaded is cached, under the path exactly as written; two
              // spellings of one path are read separately.
              known = profiles.emplace(value, *s).first;
            }
            request.sensor = known->second;
            request.profile = value;
          } else if (key == "boot") {
            if (!parse_double(value, d) || d < 0 || d > 1e6) return "boot '" + value + "' is not 0 to 1e6 seconds";
            // Rounds to whole microseconds before scaling to picoseconds: 0.25 s becomes 250000
            // us. The 1e6 s limit keeps the result at 1e18 ps, within 64 bits.
            request.boot_delay = static_cast<Picos>(std::llround(d * 1e6)) * kPicosPerUs;
          } else if (key == "ppm") {
            if (!parse_long(value, n) || n < -100000 || n > 100000)
              return "ppm '" + value + "' is not a whole number from -100000 to 100000";
            request.msi_error_ppm = static_cast<std::int32_t>(n);
          } else {
            return "unknown key '" + key + "' (image, temperature, counts, profile, boot, ppm)";
          }
        }
        nodes.push_back(std::move(request));
        return "";
      });
  if (!refused.empty()) {
    if (error) *error = "fleet file " + refused;
    return std::nullopt;
  }
  if (nodes.empty()) {
    if (error) *error = "fleet file has no node line";
    return std::nullopt;
  }
  return nodes;
}

std::optional<std::vector<FleetNodeRequest>> read_fleet_file(const std::string& path, std::string* error) {
  std::string why;
  const auto text = read_input_file(path, {"fleet file", kMaxFleetFileBytes}, &why);
  if (!text) {
    if (error) *error = "fleet file " + path + ": " + why;
    return std::nullopt;
  }
  return parse_fleet_text(*text, error);
}

std::optional<long> resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:  5120 kB", stol skips the blanks after the label and stops at the unit, giving
    // 5120. If the file can't be opened, the loop never runs and the result is empty.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace sim
