// libFuzzer target: any text as a sweep file, expanded into its runs when it loads. It loads, or
// it is refused with a LoadError that names the file and says why; no other exception, crash or
// sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sweep/plan.h"
#include "sweep/sweep_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto sweep = sim::sweep::load_sweep_text(text, "fuzz.yaml", SEED_DIR);
    std::size_t runs = sweep.rows.empty() ? 1 : sweep.rows.size();
    for (const auto& p : sweep.vary) runs *= p.values.size();
    if (runs <= 1000) (void)sim::sweep::expand(sweep, "/bin/boardsim");  // a bigger grid only takes longer
  } catch (const sim::sweep::LoadError& e) {
    if (std::string(e.what()).rfind("fuzz.yaml:", 0) != 0) std::abort();  // the file and line come first
  } catch (...) {
    std::abort();  // anything else escaping the loader is a fault
  }
  return 0;
}
