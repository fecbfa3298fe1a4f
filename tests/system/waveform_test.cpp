// The bit-level waveform of a real run, read back by a logic analyser's protocol decoders
// (sigrok): the UART decoder must find the console's bytes and the SPI decoder the radio's frames.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "node_fixture.h"

namespace systest {
namespace {

std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

// "uart-1: 6E" lines to bytes.
std::string decoded_bytes(const std::string& annotations) {
  std::string bytes;
  std::istringstream in(annotations);
  std::string label, hex;
  while (in >> label >> hex) bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
  return bytes;
}

class WaveformTest : public NodeTest {};

TEST_F(WaveformTest, DecodersReadTheConsoleAndTheRadioFramesFromTheVcd) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
  const auto path = std::filesystem::temp_directory_path() /
                    ("node_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".vcd");
  sim::BoardConfig config;
  config.vcd_path = path.string();
  std::vector<sim::SpiFrameRecord> frames;
  std::string console;
  {
    auto board = boot(config);
    board->radio()->frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
    board->run_until(30 * kPicosPerMs);  // start-up, radio set-up and the first pass
    console = board->console();
  }  // the board closes the file

  const std::string uart = run_command("sigrok-cli -i " + path.string() +
                                       " -I vcd -P uart:rx=USART2_TX:baudrate=115200 -A uart=rx-data 2>/dev/null");
  EXPECT_EQ(decoded_bytes(uart), console);

  const std::string spi = run_command("sigrok-cli -i " + path.string() +
                                      " -I vcd -P spi:clk=SCK:mosi=MOSI:miso=MISO:cs=CSN:cpol=0:cpha=0"
                                      " -A spi=mosi-data 2>/dev/null");
  std::string mosi;
  for (const auto& f : frames) mosi.append(f.mosi.begin(), f.mosi.end());
  ASSERT_FALSE(mosi.empty());
  EXPECT_EQ(decoded_bytes(spi), mosi);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace systest
