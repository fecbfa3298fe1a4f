// A fleet described node by node, one line each ('#' starts a comment):
//   node image=other.elf temperature=21.5 boot=0.25 ppm=-1200
//   node counts=2048
//   node profile=warmup.profile
// Keys left out take the fleet's defaults. Sensor keys (temperature, counts, profile) exclude
// one another; boot is in seconds, ppm the node's MSI error in parts per million. Nodes that
// name one profile share its points.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace sim {

// The most a fleet file may hold, and the most nodes it may give.
inline constexpr std::size_t kMaxFleetFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxFleetNodes = 10000;

std::optional<std::vector<FleetNodeRequest>> parse_fleet_text(const std::string& text, std::string* error);
std::optional<std::vector<FleetNodeRequest>> read_fleet_file(const std::string& path, std::string* error);

// The process's resident memory (VmRSS) in KiB; nullopt where /proc does not say.
std::optional<long> resident_kib();

}  // namespace sim
