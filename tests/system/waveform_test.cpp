// The bit-level waveform of a real run, read back by a logic analyser's protocol decoders
// (sigrok, with the README's command, examples/decode-vcd.sh): the UART decoder must find the
// console's bytes, the SPI and nRF24L01 decoders the radio's commands and payloads, within
// seconds for a 10 s run. The file itself: the levels at the start, every edge at its exact
// time, and an end at the end of the run.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "node_fixture.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

// The annotations of one decoder ("uart-1: " ...), in order.
std::vector<std::string> annotations(const std::string& output, const std::string& prefix) {
  std::vector<std::string> v;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(prefix.size()));
  return v;
}

// The UART decoder's ASCII annotations ("T", " ", "[0D]") back to bytes.
std::string uart_bytes(const std::vector<std::string>& chars) {
  std::string bytes;
  for (const auto& c : chars)
    bytes += c.size() == 4 && c[0] == '[' ? static_cast<char>(std::stoi(c.substr(1, 2), nullptr, 16)) : c.at(0);
  return bytes;
}

// A VCD file read back: each wire's level at the start and its changes (stamp, level), the
// timescale and the last stamp.
struct Waveform {
  std::string timescale;
  std::map<std::string, char> initial;
  std::map<std::string, std::vector<std::pair<std::uint64_t, char>>> changes;
  std::uint64_t last_stamp = 0;
};

Waveform read_vcd(const fs::path& path) {
  Waveform w;
  std::ifstream in(path);
  std::map<std::string, std::string> names;  // id -> name
  bool dumpvars = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$timescale") {
      std::string n, unit;
      words >> n >> unit;
      w.timescale = n + " " + unit;
    } else if (first == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      names[id] = name;
    } else if (first == "$dumpvars") {
      dumpvars = true;
    } else if (first == "$end") {
      dumpvars = false;
    } else if (!first.empty() && first[0] == '#') {
      w.last_stamp = std::stoull(first.substr(1));
    } else if (!first.empty() && names.count(first.substr(1))) {
      const std::string& name = names[first.substr(1)];
      if (dumpvars)
        w.initial[name] = first[0];
      else
        w.changes[name].emplace_back(w.last_stamp, first[0]);
    }
  }
  return w;
}

class WaveformTest : public NodeTest {};

TEST_F(WaveformTest, StartsAtTheRealLevelsHoldsEveryEdgeExactlyAndEndsWithTheRun) {
  const fs::path path = fs::path(::testing::TempDir()) / "waveform_levels.vcd";
  sim::BoardConfig config;
  config.vcd_path = path.string();
  std::vector<sim::SpiFrameRecord> frames;
  const Picos end = 30 * kPicosPerMs + 125;  // not on a stamp of a coarser step
  {
    auto board = boot(config);
    board->radio()->frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
    board->run_until(end);
    ASSERT_TRUE(board->close_outputs()) << board->output_error();
  }
  const Waveform w = read_vcd(path);
  EXPECT_EQ(w.timescale, "100 ps");
  // Nothing drives CSN and CE until the firmware sets their pins up; the radio drives IRQ high.
  EXPECT_EQ(w.initial.at("CSN"), 'z');
  EXPECT_EQ(w.initial.at("CE"), 'z');
  EXPECT_EQ(w.initial.at("IRQ"), '1');
  EXPECT_EQ(w.initial.at("USART2_TX"), '1');
  ASSERT_FALSE(w.changes.at("CSN").empty());
  EXPECT_EQ(w.changes.at("CSN").front().second, '1') << "the firmware deselects the radio first";
  EXPECT_EQ(w.last_stamp * 100, end - end % 100) << "the file ends at the end of the run";

  // Every frame's CSN edges at their exact times (a 1 ns step would round some of them).
  std::vector<Picos> falls, rises;
  for (const auto& [stamp, level] : w.changes.at("CSN")) (level == '0' ? falls : rises).push_back(stamp * 100);
  ASSERT_EQ(falls.size(), frames.size());
  bool off_the_nanosecond = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(falls[i], frames[i].start) << "frame " << i;
    EXPECT_EQ(rises[i + 1], frames[i].end) << "frame " << i;
    off_the_nanosecond |= frames[i].start % sim::kPicosPerNs != 0;
  }
  EXPECT_TRUE(off_the_nanosecond) << "no edge tells a 100 ps step from a 1 ns one";
  fs::remove(path);
}

TEST_F(WaveformTest, TheReadmeCommandDecodesTenSecondsOfConsoleAndRadioInSeconds) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
  const fs::path dir = fs::path(::testing::TempDir()) / "waveform_decode";
  fs::create_directories(dir);
  sim::BoardConfig config;
  config.vcd_path = (dir / "run.vcd").string();
  std::vector<sim::SpiFrameRecord> frames;
  std::string console;
  {
    auto board = boot(config);
    board->radio()->frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) { frames.push_back(f); });
    std::string all;
    board->console_written.connect_forever([&](Picos, char c) { all.push_back(c); });
    board->run_until(10 * kPicosPerSecond);
    ASSERT_TRUE(board->close_outputs()) << board->output_error();
    console = all;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string out = run_command("cd '" + dir.string() + "' && sh '" SOURCE_DIR "/examples/decode-vcd.sh' 2>&1");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(wall, 30.0) << "sigrok took " << wall << " s for 10 s of waveform";

  EXPECT_EQ(uart_bytes(annotations(out, "uart-1: ")), console) << out.substr(0, 2000);
  // The radio's commands, one for each frame with bytes, and the payloads sent.
  std::vector<std::string> commands, payloads, want_commands, want_payloads;
  for (const auto& a : annotations(out, "nrf24l01-1: ")) {
    if (a.rfind("Cmd ", 0) == 0) commands.push_back(a.substr(4, a.find_first_of(" :", 4) - 4));
    if (a.rfind("TX payload = \"", 0) == 0) payloads.push_back(a.substr(14, a.size() - 15));
  }
  for (const auto& f : frames) {
    if (f.mosi.empty()) continue;
    want_commands.push_back(f.command);
    if (f.command == "W_TX_PAYLOAD") want_payloads.emplace_back(f.mosi.begin() + 1, f.mosi.end());
  }
  EXPECT_EQ(commands, want_commands);
  EXPECT_EQ(payloads, want_payloads);
  EXPECT_EQ(want_payloads.size(), 10u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace systest
