// libFuzzer target: any text as a sensor profile. It is refused with a reason or gives a sensor
// whose every reading is a 12-bit count, at any time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/temperature_sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto sensor = sim::TemperatureSensor::from_profile_text(text, &error);
  if (!sensor) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (sim::Picos t : {sim::Picos{0}, sim::Picos{1}, sim::kPicosPerSecond, 1000 * sim::kPicosPerSecond, ~sim::Picos{0}})
    if (sensor->counts_at(t) > sim::TemperatureSensor::kFullScale) std::abort();
  return 0;
}
