// The VCD writer: a well-formed file in time order, and, when sigrok-cli is installed, the SPI
// and UART protocol decoders reading back the bytes that were rendered.
#include "devices/vcd_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "case_name.h"
#include "spi_master.h"

namespace radio_test {
namespace {

// The process id keeps test programs that run at the same time out of each other's files. Within
// one process `name` does that, and the SpiModes cases can share "spi.vcd" because they run one
// after another and each renders the file anew.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("radio_vcd_" + std::to_string(::getpid()) + "_" + name)).string();
}

// The command goes through the shell with stderr folded into stdout, so a decoder's complaint
// lands in the returned text, which several tests print on failure. The exit status is dropped,
// and if popen fails the result is empty: either way, the caller notices only because the expected
// bytes are absent.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Decoder output lines "spi-1: 20" -> {"20", ...}
std::vector<std::string> decoded(const std::string& text, const std::string& prefix) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test. Anything else that run() collected, such as warnings, is dropped.
    if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(prefix.size()));
  }
  return v;
}

// The build defines SIGROK_CLI as the tool's path. The file is still looked up at run time, so a
// tool removed since the build leads to a skip and not a failure.
bool have_sigrok() {
#ifdef SIGROK_CLI
  return std::filesystem::exists(SIGROK_CLI);
#else
  return false;
#endif
}
std::string sigrok() {
#ifdef SIGROK_CLI
  return SIGROK_CLI;
#else
  // Keeps the function compiling without the macro; in that build have_sigrok() is false and the
  // tests skip before they get here.
  return "sigrok-cli";
#endif
}

TEST(Vcd, HeaderDeclaresWiresAndChangesComeOutInTimeOrder) {
  std::ostringstream out;
  {
    sim::VcdWriter w(out, sim::kPicosPerNs);
    auto a = w.add_wire("CSN", true);
    auto b = w.add_wire("CE", false);
    w.change(a, us(5), false);
    w.change(b, us(2), true);  // recorded late, earlier in time
    w.change(b, us(3), true);  // no change: not written
    w.change(a, us(9), true);
    w.close();
  }
  const std::string text = out.str();
  EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 1 ! CSN $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 1 \" CE $end"), std::string::npos);
  const auto body = text.substr(text.find("$enddefinitions"));
  EXPECT_NE(body.find("$dumpvars\n1!\n0\"\n$end\n#2000\n1\"\n#5000\n0!\n#9000\n1!\n"), std::string::npos) << body;
}

// A wire nothing drives is z, from the start or later; the file ends at the end of the run,
// not at its last change.
TEST(Vcd, UndrivenWiresAreZAndTheFileEndsAtTheEndOfTheRun) {
  std::ostringstream out;
  {
    sim::VcdWriter w(out, 100);
    auto csn = w.add_wire("CSN", sim::VcdWriter::Level::Undriven);
    auto ce = w.add_wire("CE", true);
    w.change(csn, us(1), true);
    w.change(ce, us(2), sim::VcdWriter::Level::Undriven);
    w.change(csn, us(3), sim::VcdWriter::Level::Undriven);
    w.close(ms(10));
  }
  const std::string text = out.str();
  EXPECT_NE(text.find("$timescale 100 ps $end"), std::string::npos);
  const auto body = text.substr(text.find("$enddefinitions"));
  EXPECT_NE(body.find("$dumpvars\nz!\n1\"\n$end\n#10000\n1!\n#20000\nz\"\n#30000\nz!\n#100000000\n"), std::string::npos)
      << body;
  EXPECT_EQ(body.substr(body.size() - 11), "#100000000\n") << "the last stamp is the end of the run";
}

// A size limit ends the file before the change that would pass it: the file stays within the
// limit and ends with a time stamp at the change that did not fit; later changes are dropped.
TEST(Vcd, ASizeLimitEndsTheFileCleanlyWithinIt) {
  std::ostringstream out;
  sim::VcdWriter w(out, sim::kPicosPerNs);
  const auto a = w.add_wire("CSN", true);
  w.flush_before(0);  // the header
  const std::uint64_t header = w.bytes_written();
  const std::uint64_t limit = header + 200;
  w.set_size_limit(limit);
  for (int i = 1; i <= 100; ++i) w.change(a, us(i), i % 2 == 0);
  w.close();
  const std::string text = out.str();
  EXPECT_TRUE(w.limit_reached());
  EXPECT_EQ(text.size(), w.bytes_written());
  EXPECT_LE(text.size(), limit);
  EXPECT_GT(text.size(), limit - 40) << "stopped well before the limit";
  // Each change is "#N000\n" and a value line; the last stamp is one past the change refused.
  const std::string last_change = text.substr(text.rfind('#', text.size() - 2));
  EXPECT_EQ(last_change, "#" + std::to_string(w.stopped_at() / sim::kPicosPerNs + 1) + "\n") << text;
  EXPECT_EQ(text.find("#100000"), std::string::npos) << "changes past the limit were written";
}

TEST(Vcd, PicosecondTimescaleAndLateChangesAreClampedNotReordered) {
  std::ostringstream out;
  sim::VcdWriter w(out, 1);
  w.set_reorder_window(us(1));
  auto a = w.add_wire("IRQ", true);
  w.change(a, us(10), false);
  w.change(a, us(20), true);  // pushes everything before 19 us out
  w.change(a, us(5), false);  // too late for its place
  w.flush_before(us(25));     // keeps the window: 24 us onwards may still be filled in
  w.change(a, us(24), false);
  w.close();
  EXPECT_EQ(w.late_changes(), 1u);
  // A change to the level a wire already has is not written, so a falling edge at 24 us also
  // proves that the line was high before it: the late low did not displace the rise at 20 us.
  EXPECT_NE(out.str().find("#24000000\n0!\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("$timescale 1 ps $end"), std::string::npos);
  // Stamps never go backwards.
  std::istringstream in(out.str());
  std::string line;
  long long last = -1;
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == '#') {
      const long long t = std::stoll(line.substr(1));
      // Strictly greater: changes at one instant must share a single stamp. Starting from -1 lets
      // #0 pass.
      EXPECT_GT(t, last);
      last = t;
    }
  }
}

// ---- Protocol decoders ---------------------------------------------------------------------------

struct ModeCase {
  bool cpol, cpha;
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its SPI mode:
// cpol true with cpha false gives 1 * 2 + 0, mode 2.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << (c.cpol * 2 + c.cpha); }
class SpiModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SpiModes, SigrokDecodesTheRenderedBytes) {
  if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli not installed";
  const auto path = temp_path("spi.vcd");
  const std::vector<std::uint8_t> mosi{0x20, 0x0E, 0xA5, 0x00, 0xFF};
  {
    sim::VcdWriter w(path);
    auto csn = w.add_wire("CSN", true), sck = w.add_wire("SCK", GetParam().cpol), mo = w.add_wire("MOSI", false),
         mi = w.add_wire("MISO", false);
    Picos t = us(10);
    w.change(csn, t, false);
    for (auto b : mosi) {
      sim::SpiByte sb;
      sb.start = t + us(1);
      sb.bit_period = 125 * sim::kPicosPerNs;
      sb.cpol = GetParam().cpol;
      sb.cpha = GetParam().cpha;
      sb.mosi = b;
      sb.miso = static_cast<std::uint8_t>(~b);
      w.spi_byte(sb, sck, mo, mi);
      t = sb.start + 8 * sb.bit_period;
    }
    w.change(csn, t + us(1), true);
  }
  const std::string out =
      run(sigrok() + " -i " + path + " -I vcd -P spi:clk=SCK:mosi=MOSI:miso=MISO:cs=CSN:cpol=" +
          std::to_string(GetParam().cpol) + ":cpha=" + std::to_string(GetParam().cpha) + " -A spi=mosi-data");
  EXPECT_EQ(decoded(out, "spi-1: "), (std::vector<std::string>{"20", "0E", "A5", "00", "FF"})) << out;
  const std::string back =
      run(sigrok() + " -i " + path + " -I vcd -P spi:clk=SCK:mosi=MOSI:miso=MISO:cs=CSN:cpol=" +
          std::to_string(GetParam().cpol) + ":cpha=" + std::to_string(GetParam().cpha) + " -A spi=miso-data");
  EXPECT_EQ(decoded(back, "spi-1: "), (std::vector<std::string>{"DF", "F1", "5A", "FF", "00"})) << back;
  std::filesystem::remove(path);
}
INSTANTIATE_TEST_SUITE_P(Modes, SpiModes,
                         ::testing::Values(ModeCase{false, false}, ModeCase{false, true}, ModeCase{true, false},
                                           ModeCase{true, true}),
                         test_names::ByPrint{});

TEST(Vcd, SigrokDecodesUartFrames) {
  if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli not installed";
  const auto path = temp_path("uart.vcd");
  const std::string text = "Data sent!\r\n";
  {
    sim::VcdWriter w(path);
    auto tx = w.add_wire("USART2_TX", true);
    sim::UartFrame f;
    f.bit_period = sim::cycles_to_picos(1, 115200);
    f.start = us(20);
    for (char c : text) {
      f.value = static_cast<std::uint8_t>(c);
      w.uart_frame(f, tx);
      // Ten bit times make a frame: start bit, eight data bits, stop bit. At 115200 baud that is
      // about 86.8 us, then 3 us of idle line.
      f.start += 10 * f.bit_period + us(3);  // idle gaps between characters, as a real transmitter may leave
    }
  }
  const std::string out =
      run(sigrok() + " -i " + path + " -I vcd -P uart:rx=USART2_TX:baudrate=115200 -A uart=rx-data");
  std::string got;
  // The decoder prints each character in hex, so "44" turns back into 'D' and the CR and LF
  // survive the comparison.
  for (const auto& hex : decoded(out, "uart-1: ")) got += static_cast<char>(std::stoi(hex, nullptr, 16));
  EXPECT_EQ(got, text) << out;
  std::filesystem::remove(path);
}

// A real exchange with the radio model, traced to VCD and decoded: the decoder sees the same
// bytes, both ways, as the model's own frame log.
TEST(Vcd, RadioSessionDecodesLikeTheFrameLog) {
  if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli not installed";
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  sim::Air air{clock};
  sim::Nrf24l01p radio{clock, diag, air, "radio"};
  SpiMaster spi{clock, radio};
  const auto path = temp_path("radio.vcd");
  std::vector<std::string> logged_mosi, logged_miso;
  radio.frame_ended.connect_forever([&](const sim::SpiFrameRecord& f) {
    for (auto b : f.mosi) logged_mosi.push_back(sim::strprintf("%02X", b));
    for (auto b : f.miso) logged_miso.push_back(sim::strprintf("%02X", b));
  });
  {
    sim::VcdWriter w(path);
    auto csn = w.add_wire("CSN", true), sck = w.add_wire("SCK", false), mo = w.add_wire("MOSI", false),
         mi = w.add_wire("MISO", false), ce = w.add_wire("CE", false), irq = w.add_wire("IRQ", true);
    spi.on_csn = [&](bool level) { w.change(csn, clock.now(), level); };
    spi.on_byte = [&](const sim::SpiByte& b) { w.spi_byte(b, sck, mo, mi); };
    radio.irq_changed.connect_forever([&](bool level) { w.change(irq, clock.now(), level); });
    spi.write(reg::CONFIG, 0x0E);
    spi.write(reg::TX_ADDR, {0x55, 0x55, 0x55, 0x55, 0x55});
    run_for(clock, ms(2));
    spi.payload(cmd::W_TX_PAYLOAD, {'2', '3', '.', '4'});
    w.change(ce, clock.now(), true);
    radio.set_ce(true);
    run_for(clock, ms(2));  // no receiver: MAX_RT pulls IRQ low
    spi.read(reg::OBSERVE_TX);
    spi.write(reg::STATUS, 0x70);
  }
  const std::string cmdline = sigrok() + " -i " + path + " -I vcd -P spi:clk=SCK:mosi=MOSI:miso=MISO:cs=CSN -A spi=";
  EXPECT_EQ(decoded(run(cmdline + "mosi-data"), "spi-1: "), logged_mosi);
  EXPECT_EQ(decoded(run(cmdline + "miso-data"), "spi-1: "), logged_miso);
  ASSERT_GE(logged_miso.size(), 2u);
  EXPECT_EQ(logged_miso[logged_miso.size() - 2], "1E");  // STATUS with MAX_RT, clocked out by the clearing write
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace radio_test
