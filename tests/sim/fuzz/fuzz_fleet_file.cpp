// libFuzzer target: any text as a fleet file. It is refused with a reason that names the line, or
// it gives one to kMaxFleetNodes nodes, each with its numbers in range and a sensor whose every
// reading is a 12-bit count. Profiles are named relative to an empty folder holding one good
// profile, so that no input reaches other files.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fleet/fleet_file.h"

namespace {

void expect(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = std::filesystem::temp_directory_path() / ("fuzz-fleet-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "warm.profile") << "0 18\n60 25.5\n";
  std::filesystem::current_path(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A path out of the folder (absolute, or up from it) could name a device or any file.
  if (text.find("profile=/") != std::string::npos || text.find("..") != std::string::npos) return 0;
  std::string error;
  const auto nodes = sim::parse_fleet_text(text, &error);
  if (!nodes) {
    expect(error.rfind("fleet file ", 0) == 0);  // "fleet file line N: ..." or "... has no node line"
    return 0;
  }
  expect(!nodes->empty() && nodes->size() <= sim::kMaxFleetNodes);
  for (const auto& n : *nodes) {
    if (n.msi_error_ppm) expect(*n.msi_error_ppm >= -100000 && *n.msi_error_ppm <= 100000);
    if (n.boot_delay) expect(*n.boot_delay <= 1'000'000 * sim::kPicosPerSecond);
    if (n.degrees) expect(n.sensor.has_value());
    if (!n.sensor) continue;
    for (sim::Picos t : {sim::Picos{0}, sim::kPicosPerSecond, 100 * sim::kPicosPerSecond, ~sim::Picos{0}})
      expect(n.sensor->counts_at(t) <= sim::TemperatureSensor::kFullScale);
  }
  return 0;
}
