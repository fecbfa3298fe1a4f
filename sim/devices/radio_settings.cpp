#include "devices/radio_settings.h"

#include "kernel/diagnostics.h"

namespace sim {

namespace {

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s += strprintf(s.empty() ? "%02X" : " %02X", b);
  return s;
}

// Level shifts within the address as it goes out, byte by byte, most significant bit first.
unsigned level_shifts(const std::vector<std::uint8_t>& address) {
  unsigned shifts = 0;
  int last = -1;
  for (auto byte : address)
    for (int bit = 7; bit >= 0; --bit) {
      const int b = (byte >> bit) & 1;
      if (last >= 0 && b != last) ++shifts;
      last = b;
    }
  return shifts;
}

}  // namespace

std::vector<std::string> deployment_notes(const RadioTuning& tuning, const std::vector<std::uint8_t>& address) {
  std::vector<std::string> notes;
  const auto add = [&](std::string note) { notes.push_back(std::move(note)); };
  const unsigned mhz = kChannelZeroMhz + tuning.channel;
  if (mhz > kIsmTopMhz)
    add(strprintf("channel %u is %u MHz, above the 2.4 GHz ISM band's upper edge of %.1f MHz in most regions",
                  tuning.channel, mhz, kIsmTopMhz));
  // The preamble toggles 0101...; an address that goes on toggling looks like more preamble.
  const unsigned bits = 8 * static_cast<unsigned>(address.size());
  const unsigned shifts = level_shifts(address);
  if (bits > 0 && shifts == bits - 1)
    add("address " + bytes_text(address) +
        " continues the preamble's toggling, which the data sheet says raises the packet error rate");
  else if (bits > 0 && shifts <= 1)
    add("address " + bytes_text(address) +
        " shifts level at most once, which noise often imitates: the data sheet says it raises the packet error "
        "rate");
  return notes;
}

}  // namespace sim
