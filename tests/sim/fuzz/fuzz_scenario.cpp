// libFuzzer target: any text as a scenario file. It loads, or it is refused with a LoadError that
// names the file and says why; no other exception, crash or sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)sim::scenario::load_scenario_text(text, "fuzz.yaml");
  } catch (const sim::scenario::LoadError& e) {
    if (std::string(e.what()).rfind("fuzz.yaml", 0) != 0) std::abort();  // the file comes first
  } catch (...) {
    std::abort();  // anything else escaping the loader is a fault
  }
  return 0;
}
