// What the radio's settings mean on a real deployment: a channel above the ISM band, an address
// that continues the preamble's toggling or hardly shifts level.
#include "devices/radio_settings.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace radio_test {
namespace {

// Each row pairs a channel and an address with the text expected in the notes that
// deployment_notes returns for them. The test builds a RadioTuning from the row and matches notes
// to fragments by position, so a row without fragments requires no notes.
struct SettingsCase {
  const char* name;
  unsigned channel;
  std::vector<std::uint8_t> address;
  std::vector<std::string> notes;  // parts of each note, in order
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class DeploymentNotes : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(DeploymentNotes, SayWhatTheSettingsMean) {
  const auto& c = GetParam();
  sim::RadioTuning t;
  t.channel = static_cast<std::uint8_t>(c.channel);
  // The width follows the row's byte count, so the table covers both 3-byte and 5-byte addresses.
  t.address_width = static_cast<unsigned>(c.address.size());
  const auto notes = sim::deployment_notes(t, c.address);
  // Stops on a count mismatch, since the loop below indexes both vectors with one counter; front()
  // needs the empty check.
  ASSERT_EQ(notes.size(), c.notes.size()) << (notes.empty() ? "" : notes.front());
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_NE(notes[i].find(c.notes[i]), std::string::npos) << notes[i];
}

// Channel n is 2400 + n MHz, so 83 (2483) stays below 2483.5 and 84 (2484) passes it. In 55 AA 55
// the bits repeat at each byte boundary (01010101 10101010), which breaks the toggling.
INSTANTIATE_TEST_SUITE_P(
    Radio, DeploymentNotes,
    ::testing::Values(
        SettingsCase{"TheNodesSettings",
                     85,
                     {0x55, 0x55, 0x55, 0x55, 0x55},
                     {"channel 85 is 2485 MHz, above the 2.4 GHz ISM band's upper edge of 2483.5 MHz",
                      "address 55 55 55 55 55 continues the preamble's toggling, which the data sheet says raises"}},
        SettingsCase{"ResetValues", 2, {0xE7, 0xE7, 0xE7, 0xE7, 0xE7}, {}},
        SettingsCase{"TopChannelInTheBand", 83, {0xE7, 0xE7, 0xE7}, {}},
        SettingsCase{"FirstChannelAboveTheBand", 84, {0xE7, 0xE7, 0xE7}, {"channel 84 is 2484 MHz"}},
        SettingsCase{"ToggleFromTheOtherLevel", 10, {0xAA, 0xAA, 0xAA}, {"address AA AA AA continues the preamble"}},
        SettingsCase{"ToggleBrokenBetweenBytes", 10, {0x55, 0xAA, 0x55}, {}},
        SettingsCase{"OneLevel", 10, {0x00, 0x00, 0x00}, {"address 00 00 00 shifts level at most once"}},
        SettingsCase{"OneShift", 10, {0x00, 0x00, 0xFF, 0xFF, 0xFF}, {"shifts level at most once"}},
        SettingsCase{"TwoShifts", 10, {0x00, 0xFF, 0x00}, {}}),
    test_names::ByPrint{});

}  // namespace
}  // namespace radio_test
