// boardsim as a user runs it with bad input: every bad value, file and image is refused with
// exit code 2 and a message that names the problem, and never runs on or hangs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What one run of boardsim left behind. Both streams share one string, so a test can look for a
// message without knowing which stream carried it.
struct Result {
  // Stays -1 when popen fails and becomes -1 when the shell did not exit normally. No test expects
  // that value, so either case fails.
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// Runs boardsim with `args` under a wall-clock limit: a hang fails as exit code 124.
Result run(const std::string& args) {
  // stderr joins the pipe first, so that `args` may still send stdout elsewhere.
  const std::string cmd = "exec 2>&1; timeout 60 " BOARDSIM " " + args;
  // The command goes through the shell with `args` unquoted: spaces split it into words and a
  // redirection such as `>/dev/full` takes effect. A path put into `args` must therefore hold no
  // spaces or shell characters.
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  // Reads to end of file before pclose, so a long output cannot fill the pipe and block the child.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  // The status is the shell's, which takes on that of its last command, `timeout`. This is how
  // both boardsim's own code and the 124 of a hang arrive here.
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The process id in the folder name keeps test processes running at the same time out of each
// other's files. Creating a folder that already exists is no error, so each call may repeat it.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("boardsim-cli-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are flushed
// before the path is handed to boardsim. Reusing a name overwrites the earlier file, so each case
// needs its own.
fs::path write_file(const std::string& name, const std::string& bytes) {
  const fs::path p = scratch(name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// A minimal ARM executable: one loadable segment of `data` at `address`, program headers at
// `phoff` (52 is right after the ELF header), no sections.
std::string tiny_elf(std::uint32_t address, const std::vector<std::uint8_t>& data, std::uint32_t phoff = 52) {
  // Zero-filled room for both headers, so fields not set below read as 0, among them the section
  // table's offset and count. `phoff` must be at least 52, or the program header would overwrite
  // the ELF header.
  std::string out(phoff + 32, '\0');
  // memcpy allows a field at an odd position, which `phoff` 53 produces. It stores the host's byte
  // order, so the image matches its little-endian mark only on a little-endian host.
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&out[at], &v, 2); };
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&out[at], &v, 4); };
  const char ident[] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1 /* version */};
  std::memcpy(&out[0], ident, sizeof ident);
  put16(16, 2);   // ET_EXEC
  put16(18, 40);  // EM_ARM
  put32(20, 1);
  // Bit 0 marks Thumb code and is set here whatever the reset vector in `data` says, so a test can
  // spoil the vector alone.
  put32(24, address | 1u);  // e_entry
  put32(28, phoff);
  put32(36, 0x0500'0000);  // EABI 5
  put16(40, 52);           // e_ehsize
  put16(42, 32);           // e_phentsize
  put16(44, 1);            // e_phnum
  put16(46, 40);           // e_shentsize
  // Taken before `data` is appended, so it is where the segment will start in the file: 52 + 32 =
  // 84 by default, 85 with `phoff` 53.
  const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
  put32(phoff + 0, 1);  // PT_LOAD
  put32(phoff + 4, offset);
  put32(phoff + 8, address);
  put32(phoff + 12, address);
  // File size and memory size are equal, so the segment has no zero-filled tail.
  put32(phoff + 16, static_cast<std::uint32_t>(data.size()));
  put32(phoff + 20, static_cast<std::uint32_t>(data.size()));
  put32(phoff + 24, 5);  // R X
  out.append(data.begin(), data.end());
  return out;
}

// A vector table (stack top, reset vector) and a `b .` loop at 0x08000008.
std::vector<std::uint8_t> vectors_and_loop(std::uint32_t reset) {
  // Bytes 0 to 3 hold the stack top, 4 to 7 the reset vector, 8 and 9 the loop, and the last two
  // are padding. A `reset` of 0x08000009 reaches the loop with the Thumb bit set; 0x08000008 names
  // the same place with it clear.
  std::vector<std::uint8_t> v(12, 0);
  const std::uint32_t sp = 0x2000'8000;
  std::memcpy(&v[0], &sp, 4);
  std::memcpy(&v[4], &reset, 4);
  v[8] = 0xFE;  // b .
  v[9] = 0xE7;
  return v;
}

// One refused command line. `what` also becomes the test's name, so it must stay distinct after
// punctuation and spaces turn into underscores.
struct BadInput {
  const char* what;
  std::string args;   // after the image, or the whole line when it starts with '!'
  int exit_code;
  const char* says;   // part of the message
};

// Calling this writes every scratch file the cases name, so the files are there before the first
// case runs.
std::vector<BadInput> cases() {
  const std::string elf = FIRMWARE_ELF;
  // `text` is a C string and would end at a zero byte; images with zeros in them go through
  // write_file and tiny_elf instead.
  const auto profile = [](const char* name, const char* text) { return write_file(name, text).string(); };
  std::vector<std::uint8_t> too_big = vectors_and_loop(0x0800'0009);
  // 262144 bytes fill the flash and 4 more run past it, the count the message must give. The
  // vectors at the front are valid, so size is the only thing wrong.
  too_big.resize(256 * 1024 + 4, 0xFF);
  // A missing folder fails when the output is opened, while /dev/full opens normally and fails on
  // writing, so those cases run for 2 seconds to produce output first.
  return {
      {"run length NaN", "--seconds nan", 2, "'nan' is not a number"},
      {"run length below a microsecond", "--seconds 1e-15", 2, "out of range"},
      {"run length past the clock", "--seconds 2e7", 2, "out of range"},
      {"run length infinite", "--seconds inf", 2, "out of range"},
      {"run length negative", "--seconds -1", 2, "out of range"},
      {"run length not a number", "--seconds 10s", 2, "is not a number"},
      {"send time huge", "--base-send 1e300:hello", 2, "the time must be 0 to 1e+07 seconds"},
      {"send time infinite", "--base-send inf:hello", 2, "the time must be 0 to 1e+07 seconds"},
      {"send time NaN", "--base-send nan:hello", 2, "the time is not a number"},
      {"send time negative", "--base-send -1:hello", 2, "the time must be"},
      {"send without text", "--base-send 1.0:", 2, "SECONDS:TEXT"},
      {"send text too long", "--base-send 1:" + std::string(33, 'x'), 2, "SECONDS:TEXT"},
      {"temperature NaN", "--temperature nan", 2, "is not a number (degrees)"},
      {"loss NaN", "--loss nan", 2, "is not a number"},
      {"loss above 1", "--loss 1.5", 2, "is not a probability"},
      {"bit error rate NaN", "--ber nan", 2, "is not a number"},
      {"bit error rate negative", "--ber -0.1", 2, "is not a probability"},
      {"counts above full scale", "--counts 4096", 2, "--counts"},
      {"seed negative", "--seed -1", 2, "is not a seed"},
      {"seed past 64 bits", "--seed 18446744073709551616", 2, "is not a seed"},
      {"image a folder", "!/tmp --seconds 1", 2, "is actually a directory"},
      {"unknown peripheral to trace", "--trace-mmio UART9", 2, "USART2, all"},
      {"unknown report category", "--report loud", 2, "unknown category"},
      {"profile time not a number", "--profile " + profile("nan.profile", "0 18\nnan 20\n"), 2, "line 2: the time 'nan'"},
      {"profile first field a word", "--profile " + profile("word.profile", "0 18\nten 20\n"), 2, "line 2: the time 'ten'"},
      {"profile time past the clock", "--profile " + profile("late.profile", "0 18\n1.8e7 20\n"), 2,
       "line 2: the time must be 0 to 1e+07 seconds"},
      {"profile temperature infinite", "--profile " + profile("inf.profile", "0 inf\n"), 2, "line 1: the temperature"},
      {"profile with three fields", "--profile " + profile("three.profile", "0 18 19\n"), 2, "line 1: expected"},
      {"profile times going back", "--profile " + profile("back.profile", "5 18\n1 19\n"), 2, "line 2: times must increase"},
      {"profile empty", "--profile " + profile("empty.profile", "# nothing\n\n"), 2, "no points"},
      {"VCD into a missing folder", "--vcd /nonexistent-dir/run.vcd", 2, "cannot write VCD file"},
      {"SPI log into a missing folder", "--spi-log /nonexistent-dir/spi.log", 2, "cannot write"},
      {"air log into a missing folder", "--air-log /nonexistent-dir/air.log", 2, "cannot write"},
      {"VCD on a full disk", "--seconds 2 --vcd /dev/full", 2, "write error on VCD file /dev/full"},
      {"SPI log on a full disk", "--seconds 2 --spi-log /dev/full", 2, "write error on /dev/full"},
      {"air log on a full disk", "--seconds 2 --air-log /dev/full", 2, "write error on /dev/full"},
      {"console on a full disk", "!" + elf + " --seconds 2 >/dev/full", 2, "write error on standard output"},
      {"image not an ELF file", "!" + profile("text.elf", "just some text\n"), 2, "not an ELF file"},
      {"image a truncated ELF", "!" + profile("short.elf", "\x7f" "ELF\x01\x01\x01"), 2, "not a readable ELF file"},
      {"image missing", "!/nonexistent-dir/image.elf", 2, "image"},
      {"image larger than flash", "!" + write_file("big.elf", tiny_elf(0x0800'0000, too_big)).string(), 2,
       "4 bytes past the end of flash (256 KB); not run"},
      {"image outside memory", "!" + write_file("far.elf", tiny_elf(0x3000'0000, {1, 2, 3, 4})).string(), 2,
       "lies outside every memory; not run"},
      {"reset vector not Thumb", "!" + write_file("arm.elf", tiny_elf(0x0800'0000, vectors_and_loop(0x0800'0008))).string(),
       2, "reset vector 0x08000008 has bit 0 clear"},
  };
}

// gtest finds this by argument lookup, so it must stay in BadInput's namespace. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, AreRefusedWithExitTwoAndAClearMessage) {
  const auto& c = GetParam();
  // Only a '!' at position 0 counts. "!/tmp --seconds 1" runs as "/tmp --seconds 1", while
  // "--seconds nan" gets the firmware image put in front.
  const std::string line = c.args.rfind('!', 0) == 0 ? c.args.substr(1) : std::string(FIRMWARE_ELF) + " " + c.args;
  const Result r = run(line);
  // An exact match also tells a refusal from a hang (124) or an abnormal end (-1).
  EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.output;
  EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << ": expected \"" << c.says << "\" in\n" << r.output;
  EXPECT_EQ(r.output.find("309"), std::string::npos) << "a bound printed in full";
}

// gtest accepts only letters, digits and underscores in these names, so "run length NaN" becomes
// run_length_NaN.
INSTANTIATE_TEST_SUITE_P(Cli, BadInputs, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Values at the edge of their range run, and those beyond the sensor's scale read full scale.
TEST(GoodInputs, ExtremeTemperaturesReadFullScaleOrZero) {
  // All three must give the same full-scale reading. Infinity is accepted here, although a profile
  // line with an infinite temperature is refused.
  for (const char* t : {"1e9", "1e300", "inf"}) {
    const Result r = run(std::string(FIRMWARE_ELF) + " --seconds 1.1 --no-base-station --temperature " + t);
    EXPECT_EQ(r.exit_code, 0) << t << "\n" << r.output;
    EXPECT_NE(r.output.find("Temperature:  *   330.2* degres"), std::string::npos) << t << "\n" << r.output;
  }
  const Result cold = run(std::string(FIRMWARE_ELF) + " --seconds 1.1 --no-base-station --temperature -inf");
  EXPECT_EQ(cold.exit_code, 0) << cold.output;
  EXPECT_NE(cold.output.find("Temperature:  *     0.0* degres"), std::string::npos) << cold.output;
}

// 1e7 seconds is the upper end of the range quoted in the refusals, and it is included. The run
// stops after 0.01 s, so only the acceptance is tested, not the send.
TEST(GoodInputs, ASendAtTheLatestTimeIsAcceptedAndATraceNameIsMatchedWhateverItsCase) {
  const Result r = run(std::string(FIRMWARE_ELF) + " --seconds 0.01 --base-send 1e7:late --trace-mmio usart2");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("USART2"), std::string::npos) << "USART2 accesses traced\n" << r.output;
}

// tiny_elf writes no sections and hence no symbols, so Default_Handler cannot be looked up. That
// must be a notice and not a refusal: the loop spins until the run length ends and the exit code
// is 0.
TEST(GoodInputs, AnImageWithoutSymbolsRunsAndSaysTheDefaultHandlerWatchIsOff) {
  const auto image = write_file("nosyms.elf", tiny_elf(0x0800'0000, vectors_and_loop(0x0800'0009)));
  const Result r = run(image.string() + " --seconds 0.01");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("no symbol table"), std::string::npos) << r.output;
}

// At offset 53 every 16-bit and 32-bit field of the program header is misaligned in the file,
// which the image reader has to cope with.
TEST(GoodInputs, ProgramHeadersAtAnOddOffsetAreRead) {
  const auto image = write_file("odd.elf", tiny_elf(0x0800'0000, vectors_and_loop(0x0800'0009), 53));
  const Result r = run(image.string() + " --seconds 0.01");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
