// libFuzzer target: any text as the numbers and sends of boardsim's command line. Each check
// accepts or gives a reason; an accepted send has a time within the clock and 1 to 32 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)boardsim::check_seconds("--seconds", text);
  (void)boardsim::check_probability("--loss", text);
  (void)boardsim::check_temperature("--temperature", text);
  boardsim::Send send;
  if (boardsim::parse_send(text, send).empty()) {
    if (send.text.empty() || send.text.size() > 32) std::abort();
    if (send.time > static_cast<sim::Picos>(sim::kMaxUserSeconds * double(sim::kPicosPerSecond)) + 1) std::abort();
  }
  return 0;
}
