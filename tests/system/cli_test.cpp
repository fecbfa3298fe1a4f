// boardsim as a user runs it with bad input: every bad value, file and image is refused with
// exit code 2 and a message that names the problem, and never runs on or hangs. The lone board
// and the fleet refuse the same values, and each refuses the options of the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "board/faults.h"
#include "options.h"
#include "run_boardsim.h"
#include "scenario/scenario.h"

namespace {

namespace fs = std::filesystem;
using cli_test::run_boardsim;
using cli_test::words;

// A refusal comes before the run: seconds, not the time a run would take.
constexpr std::chrono::seconds kRefusalLimit{30};

// Shortens the child's time limit to kRefusalLimit and leaves the other settings at their
// defaults. The tests that expect an answer before any simulation use it, so a bad value that is
// accepted and run shows up as timed_out as well as by its exit code.
cli_test::RunSetup refusal() {
  cli_test::RunSetup setup;
  setup.limit = kRefusalLimit;
  return setup;
}

// The process id in the folder name keeps test processes running side by side from overwriting
// each other's files. Within one process the same name gives the same path, so names have to
// differ between cases whose files must coexist. Creating a folder that already exists is no
// error, so repeated calls are fine.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("boardsim-cli-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// Truncates and rewrites the file if it exists. Besides the test bodies, cases() and
// fleet_bad_values() call this while they build their tables, so those files are on disk before
// the first test starts.
fs::path write_file(const std::string& name, const std::string& bytes) {
  const fs::path p = scratch(name);
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before its path is handed to a child process. Binary mode keeps the image bytes and
  // the exact sizes unchanged.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// One loadable segment: its bytes, where they are loaded and where it runs, and its size in
// memory (the bytes plus zero fill).
struct TinySegment {
  // Becomes the physical address (p_paddr) of the program header, the place in flash that the
  // overlap messages call "loaded at".
  std::uint32_t load;
  std::vector<std::uint8_t> data;
  // Becomes the virtual address (p_vaddr). Since 0 stands for "same as load", a segment that runs
  // at address 0 cannot be described with this struct.
  std::uint32_t runs = 0;      // 0: where it is loaded
  // Becomes p_memsz. A value above data.size() asks for zero fill: 12 bytes of data with mem_size
  // 32 leave 20 bytes to be zeroed.
  std::uint32_t mem_size = 0;  // 0: the bytes alone
};

// A minimal ARM executable: the loadable `segments`, program headers at `phoff` (52 is right
// after the ELF header), no sections.
std::string tiny_elf(const std::vector<TinySegment>& segments, std::uint32_t phoff = 52) {
  // Reserves the ELF header and one 32-byte program header per segment, all zero, so fields not
  // set below stay 0. Segment bytes are appended behind them: with phoff 52 and three segments the
  // first data byte lands at offset 148.
  std::string out(phoff + 32 * segments.size(), '\0');
  // Both helpers index `out` afresh on each call, so they remain valid after an append has moved
  // the string's buffer. memcpy also allows unaligned targets, which a phoff of 53 produces. The
  // bytes go out in host order, so the header's little-endian mark is true on a little-endian
  // host.
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&out[at], &v, 2); };
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&out[at], &v, 4); };
  const char ident[] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1 /* version */};
  // Fills 7 of the 16 identification bytes; the rest stay zero.
  std::memcpy(&out[0], ident, sizeof ident);
  put16(16, 2);   // ET_EXEC
  put16(18, 40);  // EM_ARM
  put32(20, 1);
  // Bit 0 marks Thumb code. Taking the first segment's address means the list must not be empty.
  put32(24, segments.front().load | 1u);  // e_entry
  put32(28, phoff);
  put32(36, 0x0500'0000);  // EABI 5
  put16(40, 52);           // e_ehsize
  put16(42, 32);           // e_phentsize
  put16(44, static_cast<std::uint16_t>(segments.size()));
  // Gives the size of a section header although there are none: the section count and the section
  // table offset keep their zeros, so a reader finds no symbol table either.
  put16(46, 40);  // e_shentsize
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const TinySegment& s = segments[i];
    const std::size_t ph = phoff + 32 * i;
    const auto size = static_cast<std::uint32_t>(s.data.size());
    put32(ph + 0, 1);  // PT_LOAD
    // The file offset is the current end of the string, so it has to be taken before this
    // segment's bytes are appended below. For one segment at phoff 52 it is 52 + 32 = 84.
    put32(ph + 4, static_cast<std::uint32_t>(out.size()));
    put32(ph + 8, s.runs ? s.runs : s.load);
    put32(ph + 12, s.load);
    put32(ph + 16, size);
    // Without an explicit size, memory size equals file size and there is no zero fill.
    put32(ph + 20, s.mem_size ? s.mem_size : size);
    put32(ph + 24, 5);  // R X
    out.append(s.data.begin(), s.data.end());
  }
  return out;
}

// Shorthand for an image of one segment that runs where it is loaded, with no zero fill.
std::string tiny_elf(std::uint32_t address, const std::vector<std::uint8_t>& data, std::uint32_t phoff = 52) {
  return tiny_elf({{address, data}}, phoff);
}

// A vector table (stack top, reset vector) and a `b .` loop at 0x08000008.
std::vector<std::uint8_t> vectors_and_loop(std::uint32_t reset) {
  // Twelve bytes: two vector words, a two-byte instruction at offset 8, and two zero bytes of
  // padding. Loaded at 0x08000000, the instruction sits at 0x08000008.
  std::vector<std::uint8_t> v(12, 0);
  const std::uint32_t sp = 0x2000'8000;
  std::memcpy(&v[0], &sp, 4);
  // The caller picks the reset vector. 0x08000009 points at the loop with the Thumb bit set and
  // runs; 0x08000008 names the same instruction with the bit clear, which is what the "reset
  // vector not Thumb" case needs.
  std::memcpy(&v[4], &reset, 4);
  // The halfword 0xE7FE, low byte first. Its offset is -4 and Thumb counts from the instruction's
  // address plus 4, so the branch lands on itself and the core stays there without touching
  // anything else.
  v[8] = 0xFE;  // b .
  v[9] = 0xE7;
  return v;
}

// A scenario of one-microsecond delays, at least `bytes` long.
std::string big_scenario(std::size_t bytes) {
  std::string text = "name: big\nversion: 1\nsteps:\n";
  while (text.size() < bytes) text += "  - delay: 1us\n";
  return text;
}

std::string many_nodes(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "node\n";
  return text;
}

// One command line and the refusal it must earn. `what` also becomes the test's name, so it has to
// stay unique after punctuation and spaces turn into underscores.
struct BadInput {
  const char* what;
  std::string args;  // after the image, or the whole line when it starts with '!'
  int exit_code;
  // Searched for as a substring of stderr, so a row can quote just the part that identifies the
  // problem. It is a bare pointer and must refer to a string literal, which outlives the table.
  const char* says;              // part of the message
  // Used with /dev/full, where writes fail for lack of space, to make the console output itself
  // fail.
  std::string stdout_path = "";  // stdout to this file
};

// Builds the table and, as a side effect, writes the scenarios, profiles and images its rows refer
// to. GoogleTest evaluates it when it registers the parameterized tests, so a process does this
// work even when a filter selects none of them.
std::vector<BadInput> cases() {
  const std::string elf = FIRMWARE_ELF;
  // Writes any text file, not just sensor profiles. The text arrives as a C string and would end
  // at the first zero byte, so images with binary content go through write_file directly.
  const auto profile = [](const char* name, const char* text) { return write_file(name, text).string(); };
  std::vector<std::uint8_t> too_big = vectors_and_loop(0x0800'0009);
  // Four bytes more than 256 KB, which is where the "4 bytes past the end of flash" in the
  // expected message comes from. The start remains a valid vector table and loop, leaving size as
  // the only thing wrong.
  too_big.resize(256 * 1024 + 4, 0xFF);
  // Many rows sit right on a limit: counts 4096 against 4095, port 65536 against 65535, a fault at
  // 5 s in a 5 s run, 225 mAh used of 225. The overlap rows isolate one kind of clash each. In
  // overlap-ram.elf the flash bytes at 0x10 and 0x14 are disjoint, but 64 bytes running from
  // 0x20000000 reach 0x2000003F and cover 0x20000020. In overlap-fill.elf the 12 data bytes end
  // before 0x10; only the fill up to 32 bytes reaches the second segment.
  return {
      {"run length NaN", "--seconds nan", 2, "'nan' is not a number"},
      {"run length below a microsecond", "--seconds 1e-15", 2, "out of range"},
      {"run length past the clock", "--seconds 2e7", 2, "out of range"},
      {"run length infinite", "--seconds inf", 2, "out of range"},
      {"run length negative", "--seconds -1", 2, "out of range"},
      {"run length not a number", "--seconds 10s", 2, "is not a number"},
      {"send time huge", "--base-send 1e300:hello", 2, "the time must be 0 to 10000000 seconds"},
      {"send time infinite", "--base-send inf:hello", 2, "the time must be 0 to 10000000 seconds"},
      {"send time NaN", "--base-send nan:hello", 2, "the time is not a number"},
      {"send time negative", "--base-send -1:hello", 2, "the time must be"},
      {"send without text", "--base-send 1.0:", 2, "SECONDS:TEXT"},
      {"send text too long", "--base-send 1:" + std::string(33, 'x'), 2, "SECONDS:TEXT"},
      {"temperature NaN", "--temperature nan", 2, "is not a number (degrees)"},
      {"loss NaN", "--loss nan", 2, "is not a number"},
      {"loss above 1", "--loss 1.5", 2, "is not a probability"},
      {"bit error rate NaN", "--ber nan", 2, "is not a number"},
      {"bit error rate negative", "--ber -0.1", 2, "is not a probability"},
      {"counts above full scale", "--counts 4096", 2, "--counts: '4096' is out of range (a whole number, 0 to 4095)"},
      {"counts negative", "--counts -1", 2, "--counts: '-1' is not a whole number (0 to 4095)"},
      {"counts NaN", "--counts nan", 2, "--counts: 'nan' is not a whole number"},
      {"battery NaN", "--energy --battery-mah nan", 2,
       "--battery-mah: 'nan' is not a number (above 0, up to 1000000000 mAh)"},
      {"battery infinite", "--energy --battery-mah inf", 2, "--battery-mah: 'inf' is out of range"},
      {"timing unknown", "--timing cycle", 2, "--timing: \"cycle\" is not cycles or instructions"},
      {"realtime NaN", "--realtime=nan", 2, "--realtime: 'nan' is not a number"},
      {"realtime stopped", "--realtime=0", 2,
       "--realtime: '0' is out of range (0.01 to 1000000 times the wall clock's pace)"},
      {"realtime too slow", "--realtime=0.001", 2, "--realtime: '0.001' is out of range (0.01 to 1000000"},
      {"realtime vanishingly slow", "--realtime=1e-300", 2, "--realtime: '1e-300' is out of range (0.01 to 1000000"},
      // The factor goes after '=': a value after a space would be the image's place.
      {"realtime factor after a space", "--realtime 2", 2,
       "--realtime takes its factor after '=': --realtime=2 (alone, --realtime is the wall clock's pace)"},
      {"realtime before the image", "!--realtime 0.5 " + elf, 2, "--realtime takes its factor after '='"},
      // Slips of the option names: the nearest option of either mode.
      {"option missing a letter", "--second 1", 2, "unknown option --second; did you mean --seconds?"},
      {"option letters swapped", "--tmeperature 3", 2, "unknown option --tmeperature; did you mean --temperature?"},
      {"option of the fleet mistyped", "--thread 2", 2, "unknown option --thread; did you mean --threads?"},
      {"option with a value mistyped", "--scenari=x.yaml", 2, "unknown option --scenari; did you mean --scenario?"},
      {"option nowhere near", "--frobnicate", 2, "unknown option --frobnicate (--help lists them)"},
      // Wokwi's spellings: --elf for the image, --timeout in simulated milliseconds.
      {"image twice", "--elf " + elf, 2, "the image is given twice"},
      {"no image", "!--seconds 1", 2, "no firmware image: boardsim IMAGE [options], or --elf IMAGE"},
      {"elf missing", "!--elf /nonexistent-dir/image.elf", 2,
       "--elf: /nonexistent-dir/image.elf: No such file or directory"},
      {"timeout and seconds", "--timeout 1000 --seconds 1", 2, "--seconds and --timeout exclude each other: give one"},
      {"timeout negative", "--timeout -1", 2, "--timeout: '-1' is out of range (0 to run until interrupted, or 0.001"},
      {"timeout NaN", "--timeout nan", 2, "--timeout: 'nan' is not a number"},
      {"fault after a timeout", "--timeout 5000 --fault no-ack@6s", 2,
       "--fault 'no-ack@6s' starts at 6 s, at or after the end of the run (--timeout 5000): it would never act"},
      {"exclusive sensor options", "--temperature 3 --counts 4", 2,
       "--temperature and --counts exclude each other: give one"},
      {"supply unknown", "--supply aaa", 2, "--supply: unknown supply 'aaa' (2xaa, cr2032, lab or lab:VOLTS)"},
      {"lab supply too high", "--supply lab:12", 2, "--supply: a lab supply's voltage must be 1.0 to 5.5 V"},
      {"lab supply not a number", "--supply lab:x", 2, "--supply: a lab supply's voltage must be 1.0 to 5.5 V"},
      {"used charge of a lab supply", "--supply-used 10", 2, "--supply-used: a lab supply does not run down"},
      {"used charge beyond the battery", "--supply cr2032 --supply-used 225", 2,
       "--supply-used: 225 mAh is not below the CR2032 lithium coin cell's 225 mAh"},
      {"used charge NaN", "--supply 2xaa --supply-used nan", 2, "--supply-used: 'nan' is not a number"},
      {"sensor part unknown", "--sensor lm35", 2, "--sensor: unknown sensor part 'lm35' (tmp35, tmp36 or tmp37)"},
      {"life plot not svg", "--life-plot life.png", 2, "--life-plot: writes SVG only"},
      {"battery NaN for the energy JSON", "--battery-mah nan --energy-json " + scratch("nan.json").string(), 2,
       "--battery-mah: 'nan' is not a number"},
      {"fault after the end", "--seconds 5 --fault no-ack@20s", 2,
       "--fault 'no-ack@20s' starts at 20 s, at or after the end of the run (--seconds 5): it would never act"},
      {"fault at the end", "--seconds 5 --fault radio-reset@5s", 2, "--fault 'radio-reset@5s' starts at 5 s"},
      {"fault after the default run", "--fault no-ack@10s", 2, "at or after the end of the run (--seconds 10)"},
      {"fault after the given run", "--seconds 3.5 --fault no-ack@4s", 2,
       "at or after the end of the run (--seconds 3.5)"},
      {"fault after a scenario's limit",
       "--scenario " + profile("short.yaml", "name: short\nversion: 1\nsteps:\n  - delay: 1s\n") +
           " --seconds 2 --fault no-ack@3s",
       2, "--fault 'no-ack@3s' starts at 3 s"},
      {"expect text empty", "--expect-text ''", 2,
       "--expect-text: an empty text is never seen, so the run could never pass"},
      {"fail text empty", "--seconds 1 --fail-text ''", 2,
       "--fail-text: an empty text is never seen, so it could never fail the run"},
      {"debugger port past 16 bits", "--gdb 65536", 2, "--gdb: '65536' is out of range (a whole number, 0 to 65535)"},
      {"timeout exit code past 255", "--timeout-exit-code 256 --expect-text x", 2,
       "--timeout-exit-code: '256' is out of range"},
      {"seed negative", "--seed -1", 2, "is not a seed"},
      {"seed past 64 bits", "--seed 18446744073709551616", 2, "is not a seed"},
      {"image a folder", "!/tmp --seconds 1", 2, "image: /tmp: is a directory, not a file"},
      {"profile a folder", "--profile /tmp", 2, "--profile: /tmp: is a directory, not a file"},
      // Every file read is bounded by a size that fits its kind: a device is read up to the bound.
      {"image endless", "!/dev/zero --seconds 1", 2, "/dev/zero: is larger than 64 MiB, the most a firmware image"},
      {"scenario endless", "--scenario /dev/zero", 2, "/dev/zero: is larger than 1 MiB, the most a scenario file"},
      {"scenario larger than its bound", "--scenario " + profile("huge.yaml", big_scenario(1 << 20).c_str()), 2,
       "huge.yaml: is larger than 1 MiB, the most a scenario file may hold"},
      {"scenario a folder", "--scenario /tmp", 2, "/tmp: is a directory, not a scenario file"},
      {"scenario of two documents",
       "--scenario " + profile("two-docs.yaml", "name: d\nversion: 1\nsteps:\n  - delay: 1s\n---\n  - delay: 1s\n"), 2,
       "two-docs.yaml:5: a second YAML document starts here; a scenario file holds one"},
      {"scenario delay past the clock",
       "--scenario " + profile("long-delay.yaml", "name: d\nversion: 1\nsteps:\n  - delay: 1s\n  - delay: 2778h\n"), 2,
       "long-delay.yaml:5: delay: bad duration '2778h': too long: a duration is 0 to 10000000 s (2777 h)"},
      {"profile endless", "--profile /dev/zero", 2,
       "sensor profile /dev/zero: is larger than 16 MiB, the most a sensor profile may hold"},
      {"profile of a scenario endless",
       "--scenario " + profile("endless-profile.yaml",
                               "name: p\nversion: 1\nboard:\n  profile: /dev/zero\nsteps:\n  - delay: 1s\n"),
       2, "board: sensor profile /dev/zero: is larger than 16 MiB"},
      {"unknown peripheral to trace", "--trace-mmio UART9", 2, "no peripheral 'UART9' (SysTick, NVIC"},
      {"unknown report category", "--report loud", 2, "unknown category"},
      {"profile time not a number", "--profile " + profile("nan.profile", "0 18\nnan 20\n"), 2,
       "line 2: the time 'nan'"},
      {"profile first field a word", "--profile " + profile("word.profile", "0 18\nten 20\n"), 2,
       "line 2: the time 'ten'"},
      {"profile time past the clock", "--profile " + profile("late.profile", "0 18\n1.8e7 20\n"), 2,
       "line 2: the time must be 0 to 10000000 seconds"},
      {"profile temperature infinite", "--profile " + profile("inf.profile", "0 inf\n"), 2, "line 1: the temperature"},
      {"profile with three fields", "--profile " + profile("three.profile", "0 18 19\n"), 2, "line 1: expected"},
      {"profile times going back", "--profile " + profile("back.profile", "5 18\n1 19\n"), 2,
       "line 2: times must increase"},
      {"profile empty", "--profile " + profile("empty.profile", "# nothing\n\n"), 2, "no points"},
      {"VCD limit negative", "--vcd-limit -1", 2, "--vcd-limit: '-1' is not a whole number (0 to 1000000)"},
      {"VCD limit a fraction", "--vcd-limit 1.5", 2, "--vcd-limit: '1.5' is not a whole number"},
      {"VCD limit NaN", "--vcd-limit nan", 2, "--vcd-limit: 'nan' is not a whole number"},
      {"VCD step not 1, 10 or 100 of a unit", "--vcd-timescale 5ns", 2,
       "--vcd-timescale: '5ns' is not a time step (1, 10 or 100 of ps, ns, us, ms or s, e.g. 100ps)"},
      {"VCD step without a unit", "--vcd-timescale 100", 2, "--vcd-timescale: '100' is not a time step"},
      {"VCD into a missing folder", "--vcd /nonexistent-dir/run.vcd", 2,
       "--vcd: cannot write /nonexistent-dir/run.vcd"},
      {"SPI log into a missing folder", "--spi-log /nonexistent-dir/spi.log", 2, "cannot write"},
      {"air log into a missing folder", "--air-log /nonexistent-dir/air.log", 2, "cannot write"},
      {"VCD on a full disk", "--seconds 2 --vcd /dev/full", 2,
       "write error on VCD file /dev/full: No space left on device"},
      {"SPI log on a full disk", "--seconds 2 --spi-log /dev/full", 2,
       "write error on /dev/full: No space left on device"},
      {"air log on a full disk", "--seconds 2 --air-log /dev/full", 2,
       "write error on /dev/full: No space left on device"},
      {"console on a full disk", "--seconds 2", 2, "write error on standard output", "/dev/full"},
      {"image not an ELF file", "!" + profile("text.elf", "just some text\n"), 2, "not an ELF file"},
      {"image a truncated ELF",
       "!" + profile("short.elf",
                     "\x7f"
                     "ELF\x01\x01\x01"),
       2, "not a readable ELF file"},
      {"image missing", "!/nonexistent-dir/image.elf", 2, "image"},
      {"image larger than flash", "!" + write_file("big.elf", tiny_elf(0x0800'0000, too_big)).string(), 2,
       "4 bytes past the end of flash (256 KB); not run"},
      {"image outside memory", "!" + write_file("far.elf", tiny_elf(0x3000'0000, {1, 2, 3, 4})).string(), 2,
       "lies outside every memory; not run"},
      {"image with segments loaded on the same bytes",
       "!" + write_file("overlap.elf",
                        tiny_elf({{0x0800'0000, vectors_and_loop(0x0800'0009)}, {0x0800'0008, {1, 2, 3, 4}}}))
                 .string(),
       2,
       "segment 1 (loaded at 0x08000008, 4 bytes) overlaps segment 0 (loaded at 0x08000000, 12 bytes): one would "
       "overwrite the other; not run"},
      {"image with two segments running in the same memory",
       "!" + write_file("overlap-ram.elf", tiny_elf({{0x0800'0000, vectors_and_loop(0x0800'0009)},
                                                     {0x0800'0010, {1, 2, 3, 4}, 0x2000'0000, 64},
                                                     {0x0800'0014, {5, 6, 7, 8}, 0x2000'0020, 8}}))
                 .string(),
       2, "segment 2 (runs at 0x20000020, 8 bytes) overlaps segment 1 (runs at 0x20000000, 64 bytes)"},
      {"image whose zero fill covers the next segment",
       "!" + write_file("overlap-fill.elf",
                        tiny_elf({{0x0800'0000, vectors_and_loop(0x0800'0009), 0, 32}, {0x0800'0010, {1, 2, 3, 4}}}))
                 .string(),
       2, "segment 1 (loaded at 0x08000010, 4 bytes) overlaps segment 0 (loaded at 0x08000000, 32 bytes)"},
      {"reset vector not Thumb",
       "!" + write_file("arm.elf", tiny_elf(0x0800'0000, vectors_and_loop(0x0800'0008))).string(), 2,
       "reset vector 0x08000008 has bit 0 clear"},
  };
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case's description in
// its output; without it the parameter would appear as a dump of raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

// The largest double printed digit by digit (309 of them), as CLI11's own range checks did; the
// longest number a message may carry is the seed's bound, 20 digits.
bool bound_in_full(const std::string& text) { return std::regex_search(text, std::regex("[0-9]{30}")); }

// Adds nothing to the base class; it exists so that the test body and its instantiation share a
// suite name and a parameter type.
class BadInputs : public ::testing::TestWithParam<BadInput> {};

// Runs the program once per row and checks four things separately: it ended by itself, with the
// expected code, with the expected words on stderr, and without a bound printed at full length.
// They are EXPECTs, so one failing row shows all its symptoms together with the captured output.
TEST_P(BadInputs, AreRefusedWithExitTwoAndAClearMessage) {
  const auto& c = GetParam();
  // rfind with position 0 only matches at the start, so this asks whether the row begins with '!'.
  // If so the mark is dropped and the rest is the entire command line, which lets a row replace
  // the image, move it or omit it. Otherwise the firmware image goes in front of the row's
  // options.
  const auto args =
      c.args.rfind('!', 0) == 0 ? words(c.args.substr(1)) : words(std::string(FIRMWARE_ELF) + " " + c.args);
  // Keeps the default time limit rather than refusal()'s. Some rows, such as those writing to a
  // full disk, ask for a 2 s run, and a write error can only appear once there is output to write.
  cli_test::RunSetup setup;
  setup.stdout_path = c.stdout_path;
  const auto r = run_boardsim(args, setup);
  EXPECT_FALSE(r.timed_out) << c.what;
  EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": expected \"" << c.says << "\" in\n" << r.err;
  EXPECT_FALSE(bound_in_full(r.out + r.err)) << "a bound printed in full";
}

// GoogleTest accepts only letters, digits and underscores here and insists on unique names, so
// "loss above 1" becomes loss_above_1. The cast to unsigned char matters because isalnum is
// undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Cli, BadInputs, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// A scenario at its size bound loads and runs in memory a small multiple of its size (the parser
// keeps what it reads compact: yaml-cpp's own nodes took 120 MB for this one).
TEST(GoodInputs, AScenarioAtItsBoundRunsInMemoryProportionalToIt) {
  // Starts 100 bytes short of the limit. big_scenario overshoots by at most 14 bytes, so the text
  // is still at least 86 bytes under the bound.
  std::string text = big_scenario(sim::scenario::kMaxScenarioBytes - 100);
  // Cuts the text where its last step begins, dropping that step and leaving a file that ends with
  // a complete line. The step is 15 bytes, so the result lies 101 to 115 bytes below the limit.
  text.resize(text.rfind("  - delay", sim::scenario::kMaxScenarioBytes - 1));
  // Guards the test's own premise: a text above the bound would be refused for its size and the
  // memory measurement below would mean nothing.
  ASSERT_LE(text.size(), sim::scenario::kMaxScenarioBytes);
  const auto r = run_boardsim({FIRMWARE_ELF, "--scenario", write_file("at-bound.yaml", text).string(), "--quiet"});
  // Fatal on purpose: the peak memory of a run that stopped early says nothing about loading the
  // entire scenario.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("passed"), std::string::npos) << r.err;
  // The limit is 100 MiB for the entire child process, simulator and loaded image included, not
  // just for the parsed steps.
  EXPECT_LT(r.max_rss_kib, 100 * 1024) << "peak resident memory in KiB for a scenario of " << text.size() << " bytes";
}

// Values at the edge of their range run, and those beyond the sensor's scale read full scale.
TEST(GoodInputs, ExtremeTemperaturesReadFullScaleOrZero) {
  // Three ways to be too hot: a large ordinary number, one far beyond any integer type, and
  // infinity. They must give the same console text, so the value has to be limited to the sensor's
  // scale before it becomes a count. The reading of 330.2 is also what --counts 04095 yields in
  // LeadingZerosAreDecimal, which ties it to full scale.
  for (const char* t : {"1e9", "1e300", "inf"}) {
    const auto r = run_boardsim({FIRMWARE_ELF, "--seconds", "1.1", "--no-base-station", "--temperature", t});
    EXPECT_EQ(r.exit_code, 0) << t << "\n" << r.err;
    EXPECT_NE(r.out.find("Temperature:  *   330.2* degres"), std::string::npos) << t << "\n" << r.out;
  }
  // The other end: minus infinity has to settle at a count of zero and print 0.0, not wrap round
  // to a large reading. The expected text copies the firmware's output exactly, padding and
  // spelling included.
  const auto cold = run_boardsim({FIRMWARE_ELF, "--seconds", "1.1", "--no-base-station", "--temperature", "-inf"});
  EXPECT_EQ(cold.exit_code, 0) << cold.err;
  EXPECT_NE(cold.out.find("Temperature:  *     0.0* degres"), std::string::npos) << cold.out;
}

// Wokwi's spellings: the image as --elf, the run's length in simulated milliseconds; a bare
// --realtime before the image paces the run and leaves the image to be the image.
TEST(GoodInputs, WokwisSpellingsAndABareRealtimeRun) {
  const fs::path json = scratch("wokwi.json");
  // 1500 is in simulated milliseconds, so the JSON must report 1.5 seconds. Were the value read as
  // seconds, the report would say 1500 and the console would hold far more lines than the eight
  // counted below.
  const auto r = run_boardsim({"--elf", FIRMWARE_ELF, "--timeout", "1500", "--quiet", "--json", json.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(json);
  // Reads the file to its end through stream iterators. The extra parentheses around the first
  // argument keep the line from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"simulated_seconds\": 1.500000000"), std::string::npos) << text;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8) << "two passes' lines in 1.5 s\n" << r.out;

  // A steady clock is used because adjustments of the system time cannot move it. Only a lower
  // bound is checked on the elapsed time, since a busy host may take longer but a paced run of 0.3
  // s may not finish sooner.
  const auto start = std::chrono::steady_clock::now();
  // The image directly follows the bare option. If the parser took the next word as the pacing
  // factor, the image would be missing and the run refused; that is why a factor needs '='.
  const auto paced = run_boardsim({"--realtime", FIRMWARE_ELF, "--seconds", "0.3", "--quiet"});
  EXPECT_EQ(paced.exit_code, 0) << paced.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "held to the wall clock";
  // Checks that the '=' form is accepted with a factor inside the range of 0.01 to 1000000. No
  // time is measured for it.
  const auto fast = run_boardsim({FIRMWARE_ELF, "--realtime=1000", "--seconds", "0.3", "--quiet"});
  EXPECT_EQ(fast.exit_code, 0) << fast.err;
}

TEST(GoodInputs, ASendAtTheLatestTimeIsAcceptedAndATraceNameIsMatchedWhateverItsCase) {
  // 1e7 seconds is the last time --base-send allows, so the bound is inclusive. The run ends after
  // 0.01 s, so the message is accepted but never sent. The same short run is long enough for
  // bring-up to touch USART2, which the trace, asked for in lower case, must show under its proper
  // name.
  const auto r = run_boardsim({FIRMWARE_ELF, "--seconds", "0.01", "--base-send", "1e7:late", "--trace-mmio", "usart2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("USART2"), std::string::npos) << "USART2 accesses traced\n" << r.err;
}

// A whole number is read as written: CLI11 alone would take 010 for octal 8.
// A fault that starts before the end may last past it; a scenario without --seconds ends when
// its steps do, which is not known before the run.
TEST(GoodInputs, FaultsThatStartBeforeTheEndAreTaken) {
  // Only the start of a fault is compared with the run's end: 2 s lies before 2.5 s, and the hour
  // it lasts is simply cut off.
  const auto in_time = run_boardsim({FIRMWARE_ELF, "--seconds", "2.5", "--quiet", "--fault", "base-station-off@2s+1h"});
  EXPECT_EQ(in_time.exit_code, 0) << in_time.err;
  // The node sends about once a second, so two packets arrive before the base station goes off at
  // 2 s and the third pass finds nobody listening. A count of three would mean the fault had not
  // acted.
  EXPECT_NE(in_time.err.find("base station received 2 packet"), std::string::npos) << in_time.err;
  const auto scenario = write_file("delay.yaml", "name: d\nversion: 1\nsteps:\n  - delay: 1s\n");
  // The steps end after 1 s, long before the fault at 20 s, and the run must still pass. With a
  // --seconds limit as well, the end is known beforehand and a late fault is refused, as the
  // "fault after a scenario's limit" row expects.
  const auto r = run_boardsim({FIRMWARE_ELF, "--scenario", scenario.string(), "--fault", "no-ack@20s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(GoodInputs, LeadingZerosAreDecimal) {
  // The leading zero must not select octal, where the digit 9 does not even exist. Read as decimal
  // it is 4095, the top of the range, so the console shows the full-scale temperature.
  const auto r = run_boardsim({FIRMWARE_ELF, "--seconds", "1.1", "--no-base-station", "--counts", "04095"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Temperature:  *   330.2* degres"), std::string::npos) << r.out;
}

TEST(GoodInputs, AnImageWithoutSymbolsRunsAndSaysTheDefaultHandlerWatchIsOff) {
  // tiny_elf writes no sections, so there is no symbol to look up and the address of
  // Default_Handler is unknown. The image must still run in its loop and exit with 0, with only a
  // note on stderr that the symbols are missing.
  const auto image = write_file("nosyms.elf", tiny_elf(0x0800'0000, vectors_and_loop(0x0800'0009)));
  const auto r = run_boardsim({image.string(), "--seconds", "0.01"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("no symbol table"), std::string::npos) << r.err;
}

TEST(GoodInputs, ProgramHeadersAtAnOddOffsetAreRead) {
  // Offset 53 leaves one unused byte after the 52-byte ELF header and puts every 32-bit field of
  // the program header at an unaligned position. A reader has to copy the fields out rather than
  // access them in place. The segment's bytes then begin at 53 + 32 = 85.
  const auto image = write_file("odd.elf", tiny_elf(0x0800'0000, vectors_and_loop(0x0800'0009), 53));
  const auto r = run_boardsim({image.string(), "--seconds", "0.01"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The values of an option both modes take, refused alike by the lone board and the fleet: each
// is named in the message, and nothing runs.
struct BadValue {
  // Serves as the test name too, so it must differ from the other rows' descriptions in more than
  // punctuation.
  const char* what;
  std::string args;  // after the image (and --nodes 2 for the fleet)
  const char* says;  // part of the message, after the option's name
};

void PrintTo(const BadValue& c, std::ostream* os) { *os << c.what; }

// Rows hold only the option under test, never an image or --nodes, because each one is run in both
// modes. The -s row expects the message to use the long name --seconds. The seed
// 18446744073709551616 is 2^64, one more than the largest value 64 bits can hold.
std::vector<BadValue> shared_bad_values() {
  return {
      {"seconds NaN", "--seconds nan", "--seconds: 'nan' is not a number"},
      {"seconds NaN upper case", "--seconds NAN", "--seconds: 'NAN' is not a number"},
      {"seconds infinite", "--seconds inf", "--seconds: 'inf' is out of range"},
      {"seconds negative", "--seconds -1", "--seconds: '-1' is out of range"},
      {"seconds 1e300", "--seconds 1e300", "--seconds: '1e300' is out of range"},
      // 2^64 picoseconds is 18446744.07 s: past it the clock would wrap.
      {"seconds that wrap the clock", "--seconds 18446745", "--seconds: '18446745' is out of range"},
      {"seconds past the bound", "--seconds 2e7", "0.000001 to 10000000 seconds"},
      {"seconds below a microsecond", "--seconds 1e-15", "--seconds: '1e-15' is out of range"},
      {"seconds empty", "--seconds ''", "--seconds: '' is not a number"},
      {"seconds with a unit", "--seconds 10s", "--seconds: '10s' is not a number"},
      {"seconds a word", "--seconds ten", "--seconds: 'ten' is not a number"},
      {"short seconds NaN", "-s nan", "--seconds: 'nan' is not a number"},
      {"loss NaN", "--loss nan", "--loss: 'nan' is not a number"},
      {"loss infinite", "--loss inf", "--loss: 'inf' is not a probability (0 to 1)"},
      {"loss negative", "--loss -0.1", "--loss: '-0.1' is not a probability"},
      {"loss above 1", "--loss 1.5", "--loss: '1.5' is not a probability"},
      {"loss empty", "--loss ''", "--loss: '' is not a number"},
      {"loss a word", "--loss half", "--loss: 'half' is not a number"},
      {"seed negative", "--seed -1", "--seed: '-1' is not a seed"},
      {"seed past 64 bits", "--seed 18446744073709551616", "--seed: '18446744073709551616' is not a seed"},
      {"seed a fraction", "--seed 1.5", "--seed: '1.5' is not a seed"},
      {"seed in hex", "--seed 0x10", "--seed: '0x10' is not a seed"},
      {"seed NaN", "--seed nan", "--seed: 'nan' is not a seed"},
      {"seed empty", "--seed ''", "--seed: '' is not a seed"},
      {"plot not SVG", "--plot run.png", "--plot: writes SVG only"},
      {"unknown option", "--no-such-option", "--no-such-option"},
  };
}

// The second element of the tuple selects the mode: false is the lone board, true the fleet.
class BothModes : public ::testing::TestWithParam<std::tuple<BadValue, bool>> {};

TEST_P(BothModes, RefuseTheSameValues) {
  // The row and the mode come from Combine, which pairs each bad value with both modes. One
  // expected message therefore serves for two runs, and a check that words its refusal differently
  // in one mode fails here.
  const auto& [c, fleet] = GetParam();
  std::vector<std::string> args{FIRMWARE_ELF};
  if (fleet) args.insert(args.end(), {"--nodes", "2"});
  for (const auto& w : words(c.args)) args.push_back(w);
  const auto r = run_boardsim(args, refusal());
  EXPECT_FALSE(r.timed_out) << c.what << ": ran on";
  EXPECT_EQ(r.exit_code, 2) << c.what << "\n" << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": expected \"" << c.says << "\" in\n" << r.err;
  // "Temperature" is what the firmware prints on its console, so finding it on stdout means the
  // image was started in spite of the bad value.
  EXPECT_EQ(r.out.find("Temperature"), std::string::npos) << c.what << ": the image ran\n" << r.out;
  EXPECT_FALSE(bound_in_full(r.err)) << "a bound printed in full";
}

INSTANTIATE_TEST_SUITE_P(Cli, BothModes,
                         ::testing::Combine(::testing::ValuesIn(shared_bad_values()), ::testing::Bool()),
                         [](const auto& info) {
                           // The prefix is required, not decoration: each row occurs twice, and
                           // without it both runs would get the same test name, which GoogleTest
                           // rejects. Examples are LoneBoard_seconds_NaN and Fleet_seconds_NaN.
                           std::string name = std::get<1>(info.param) ? "Fleet_" : "LoneBoard_";
                           for (const char* p = std::get<0>(info.param).what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The fleet's own numbers, checked by the same rules.
std::vector<BadValue> fleet_bad_values() {
  return {
      {"no nodes", "--nodes 0", "--nodes: '0' is out of range (a whole number, 1 to 10000)"},
      {"too many nodes", "--nodes 10001", "--nodes: '10001' is out of range"},
      {"nodes NaN", "--nodes nan", "--nodes: 'nan' is not a whole number"},
      {"nodes negative", "--nodes -2", "--nodes: '-2' is not a whole number"},
      {"nodes empty", "--nodes ''", "--nodes: '' is not a whole number"},
      {"no threads", "--nodes 2 --threads 0", "--threads: '0' is out of range (a whole number, 1 to 256)"},
      {"threads NaN", "--nodes 2 --threads nan", "--threads: 'nan' is not a whole number"},
      {"drift negative", "--nodes 2 --drift-ppm -1", "--drift-ppm: '-1' is not a whole number (0 to 100000)"},
      {"drift too large", "--nodes 2 --drift-ppm 100001", "--drift-ppm: '100001' is out of range"},
      {"boot spread NaN", "--nodes 2 --boot-spread nan", "--boot-spread: 'nan' is not a number (0 to 1000000 seconds)"},
      {"boot spread infinite", "--nodes 2 --boot-spread inf", "--boot-spread: 'inf' is out of range"},
      {"boot spread negative", "--nodes 2 --boot-spread -1", "--boot-spread: '-1' is out of range"},
      {"boot spread 1e300", "--nodes 2 --boot-spread 1e300", "--boot-spread: '1e300' is out of range"},
      {"ratio every NaN", "--nodes 2 --ratio-every nan", "--ratio-every: 'nan' is not a number"},
      {"ratio every infinite", "--nodes 2 --ratio-every inf", "--ratio-every: 'inf' is out of range"},
      {"ratio every negative", "--nodes 2 --ratio-every -0.5", "--ratio-every: '-0.5' is out of range"},
      {"ratio every empty", "--nodes 2 --ratio-every ''", "--ratio-every: '' is not a number"},
      {"console past the last node", "--nodes 3 --console 5",
       "--console expects a node from 0 to 2, 'all' or 'none', got '5'"},
      {"console a word", "--nodes 3 --console some", "--console expects a node from 0 to 2"},
      {"fleet file endless", "--fleet /dev/zero", "fleet file /dev/zero: is larger than 1 MiB, the most a fleet file"},
      {"fleet node image a folder", "--fleet " + write_file("folder.fleet", "node\nnode image=/tmp\n").string(),
       "node 1: /tmp: is a directory, not a firmware image"},
      {"fleet node profile endless", "--fleet " + write_file("endless.fleet", "node profile=/dev/zero\n").string(),
       "fleet file line 1: sensor profile /dev/zero: is larger than 16 MiB"},
      {"fleet file with too many nodes", "--fleet " + write_file("many.fleet", many_nodes(10001)).string(),
       "fleet file line 10001: more than 10000 nodes"},
  };
}

class FleetValues : public ::testing::TestWithParam<BadValue> {};

// The same pattern as the other refusal tests, but the image is always first and the row itself
// makes the run a fleet. "fleet:" on stdout is taken as the sign that the fleet got as far as
// running.
TEST_P(FleetValues, AreRefused) {
  const auto& c = GetParam();
  std::vector<std::string> args{FIRMWARE_ELF};
  for (const auto& w : words(c.args)) args.push_back(w);
  const auto r = run_boardsim(args, refusal());
  EXPECT_FALSE(r.timed_out) << c.what << ": ran on";
  EXPECT_EQ(r.exit_code, 2) << c.what << "\n" << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": expected \"" << c.says << "\" in\n" << r.err;
  EXPECT_EQ(r.out.find("fleet:"), std::string::npos) << c.what << ": the fleet ran\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cli, FleetValues, ::testing::ValuesIn(fleet_bad_values()), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Every option of one mode only, given to the other: refused with a message saying whose it is.
struct OtherModes {
  // A single name. An option declared with several names gives one case per name, so aliases are
  // tested too.
  std::string option;  // as given
  // True when the option takes no value; the test then must not append one.
  bool flag;
  // The mode the option belongs to. The test runs it in the opposite one.
  boardsim::Takes takes;
};

void PrintTo(const OtherModes& c, std::ostream* os) { *os << c.option; }

// Derives the cases from the program's own option declarations, so an option added to one mode is
// covered without touching this file. It makes two passes: the first collects the names each mode
// knows, the second keeps the names that the other mode does not.
std::vector<OtherModes> options_of_one_mode() {
  const auto declared = boardsim::declared_options();
  // A name one mode takes for an option of its own is no stand-in there (--json).
  std::set<std::string> board_names, fleet_names;
  // Splits a comma-separated list of names. For "-s,--seconds" (12 characters) the first comma is
  // at 2, giving "-s"; the next search finds none, min() turns that into 12, giving "--seconds";
  // then `at` becomes 13 and the loop ends.
  const auto names = [](const std::string& list) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      out.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  };
  // Both sets must be complete before any option is judged, since the declaration that claims a
  // name for the other mode may come later in the list. Options of both modes enter both sets.
  for (const auto& d : declared)
    for (const auto& n : names(d.names)) {
      if (d.takes != boardsim::Takes::Fleet) board_names.insert(n);
      if (d.takes != boardsim::Takes::Board) fleet_names.insert(n);
    }
  std::vector<OtherModes> out;
  for (const auto& d : declared) {
    if (d.takes == boardsim::Takes::Both) continue;
    // Looks in the set of the mode where the option does not belong: a fleet option is checked
    // against the lone board's names and the other way round.
    const auto& taken_there = d.takes == boardsim::Takes::Fleet ? board_names : fleet_names;
    for (const auto& n : names(d.names)) {
      // --fleet itself asks for a fleet.
      if (n == "--fleet" || taken_there.count(n)) continue;
      out.push_back({n, d.flag, d.takes});
    }
  }
  return out;
}

class OptionsOfOneMode : public ::testing::TestWithParam<OtherModes> {};

// Puts the option into an otherwise valid command line of the wrong mode, so the option itself is
// the only possible cause of the refusal.
TEST_P(OptionsOfOneMode, AreRefusedByTheOther) {
  const auto& c = GetParam();
  const bool fleet_only = c.takes == boardsim::Takes::Fleet;
  std::vector<std::string> args{FIRMWARE_ELF, "--seconds", "0.5"};
  // An option of the lone board is tried on a fleet of two; an option of the fleet is tried on the
  // plain single image.
  if (!fleet_only) args.insert(args.end(), {"--nodes", "2"});
  args.push_back(c.option);
  // Some value has to follow, or the parser could complain about the missing argument instead.
  // Whether 1 suits the option does not matter: the expected message is about the mode, so that
  // check has to win over the one on the value.
  if (!c.flag) args.push_back("1");
  const auto r = run_boardsim(args, refusal());
  EXPECT_FALSE(r.timed_out) << c.option;
  EXPECT_EQ(r.exit_code, 2) << c.option << "\n" << r.err;
  // The two messages end differently. The one for a lone board's option finishes with a colon and
  // a space, after which a reason must follow; the check below measures what remains up to the end
  // of the line and wants more than 10 characters.
  const std::string says =
      c.option + (fleet_only ? " is for a fleet (--nodes N with N above 1, or --fleet FILE), not a lone board"
                             : " is for a lone board, not a fleet (--nodes N with N above 1, or --fleet FILE): ");
  const auto at = r.err.find(says);
  EXPECT_NE(at, std::string::npos) << "expected \"" << says << "\" in\n" << r.err;
  // A lone board's option also says why a fleet does without it.
  if (!fleet_only && at != std::string::npos)
    EXPECT_GT(r.err.find('\n', at) - at - says.size(), 10u) << "no reason in\n" << r.err;
  // Stricter than the other refusal tests: nothing at all may reach stdout.
  EXPECT_TRUE(r.out.empty()) << c.option << ": it ran\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cli, OptionsOfOneMode, ::testing::ValuesIn(options_of_one_mode()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.option) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// What the table must hold for the test above to mean anything.
TEST(OptionsOfOneMode, CoverBothDirections) {
  // The table is computed, so a change in how options are declared could quietly empty one half of
  // it and the parameterized test would still pass. Naming two fleet options and three lone-board
  // ones pins both halves.
  const auto cases = options_of_one_mode();
  const auto has = [&](const std::string& option) {
    for (const auto& c : cases)
      if (c.option == option) return true;
    return false;
  };
  EXPECT_TRUE(has("--threads"));
  EXPECT_TRUE(has("--fleet-json"));
  EXPECT_TRUE(has("--raw"));
  EXPECT_TRUE(has("--realtime"));
  EXPECT_TRUE(has("--base-send"));
  // --json must have been filtered out, because the other mode accepts that name and would not
  // refuse it.
  EXPECT_FALSE(has("--json")) << "both modes take --json";
}

// --help teaches: each mode's options in groups, every value option with the name of its value,
// every default and range in one bracket at the end, the fault kinds listed; --version names the
// versions and the build.
struct HelpDefault {
  // Split into words and placed before --help, so "--nodes 2" asks for the fleet's help.
  const char* mode;  // "" for a lone board, else the arguments of a fleet
  const char* option;
  // Compared after line breaks and runs of spaces have been reduced to single spaces, so it must
  // be written with single spaces, however the help text is wrapped.
  const char* says;
};
void PrintTo(const HelpDefault& c, std::ostream* os) { *os << c.option; }

// Starts the program anew on each call and needs no image. The exit code is checked with EXPECT
// because GoogleTest's ASSERT macros return without a value and cannot be used in a function that
// returns a string.
std::string help_text(const std::string& fleet) {
  std::vector<std::string> args = fleet.empty() ? std::vector<std::string>{} : words(fleet);
  args.push_back("--help");
  const auto r = run_boardsim(args, refusal());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The option's entry: its first line (names, then the value's name) and the lines indented under it.
std::string help_entry(const std::string& help, const std::string& option) {
  // Walks the help line by line with one flag, `inside`. A line that begins an option decides the
  // flag afresh, a blank line or a heading ending in ':' clears it, and any other line leaves it
  // alone, which is how indented continuation lines stay with their option. An option that is not
  // listed gives an empty string; the Help test relies on that to prove absence.
  std::istringstream in(help);
  std::string entry;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) == 0 || line.rfind("  IMAGE", 0) == 0) {
      // Three spaces separate the names from the description, so words in the description cannot
      // match as names. A line without such a gap is kept entire, because find then returns npos.
      std::istringstream names(line.substr(0, line.find("   ")));
      inside = false;
      // Each word is cut at a comma or an opening bracket before the comparison: "-s," becomes
      // "-s" and "--realtime[=F]" becomes "--realtime". The |= lets any of the option's names
      // select the entry.
      for (std::string n; names >> n;) inside |= n.substr(0, n.find_first_of(",[")) == option;
    } else if (line.empty() || line.back() == ':') {
      inside = false;
    }
    if (inside) entry += line + "\n";
  }
  return entry;
}

class HelpDefaults : public ::testing::TestWithParam<HelpDefault> {};

// Takes the option's entry out of the help of its mode and joins it into one line before
// searching, because a default or range may be wrapped across lines. If the option is missing, the
// entry is empty and the search fails.
TEST_P(HelpDefaults, AreShownWithTheRange) {
  const auto& c = GetParam();
  const std::string entry = help_entry(help_text(c.mode), c.option);
  std::string flat;  // the entry's words on one line
  std::istringstream words_in(entry);
  for (std::string w; words_in >> w;) flat += (flat.empty() ? "" : " ") + w;
  EXPECT_NE(flat.find(c.says), std::string::npos) << c.option << ": expected \"" << c.says << "\" in\n" << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, HelpDefaults,
    ::testing::Values(
        HelpDefault{
            "", "--seconds",
            "S simulated seconds to run [default 10; 0 to run until interrupted, or 0.000001 to 10000000 seconds"},
        HelpDefault{"", "--timeout", "MS simulated milliseconds to run"},
        HelpDefault{"", "--temperature", "C the sensor reads a constant temperature [default 23.4;"},
        HelpDefault{"", "--counts", "[0 to 4095;"}, HelpDefault{"", "--seed", "[default 1; 0 to 18446744073709551615]"},
        HelpDefault{"", "--loss", "[default 0; 0 to 1]"},
        HelpDefault{"", "--vcd-timescale", "[default 100ps; 1, 10 or 100 of ps, ns, us, ms, s]"},
        HelpDefault{"", "--vcd-limit", "[default 1000; 0 to 1000000]"},
        HelpDefault{"", "--timeout-exit-code", "[default 42; 0 to 255]"},
        HelpDefault{"", "--battery-mah", "on a lab supply, 2xAA alkaline, 2500 mAh) [above 0, up to 1000000000 mAh]"},
        HelpDefault{"", "--supply", "KIND what powers the node"},
        HelpDefault{"", "--realtime",
                    "--realtime[=F] hold simulated time to the wall clock; --realtime=F runs F times as fast [default "
                    "1; 0.01 to 1000000"},
        HelpDefault{"", "--report", "[default all]"}, HelpDefault{"", "--gdb-wait", "[needs --gdb]"},
        HelpDefault{"", "--fault", "KIND: radio-absent, radio-reset, irq-lost, irq-stuck-low, no-ack, air-loss"},
        HelpDefault{"--nodes 2", "--threads",
                    "N host threads; the run is the same for any number [default every core this process may run "
                    "on; 1 to 256]"},
        HelpDefault{"--nodes 2", "--ratio-every", "[default 10; 0 to 1000000 seconds]"},
        HelpDefault{"--nodes 2", "--boot-spread", "[default 1; 0 to 1000000 seconds]"},
        HelpDefault{"--nodes 2", "--drift-ppm", "[default 5000; 0 to 100000]"},
        HelpDefault{"--nodes 2", "--seconds",
                    "[default 10; 0 to run until interrupted, or 0.000001 to 10000000 seconds"},
        HelpDefault{"--nodes 2", "--console", "[default none]"}),
    [](const auto& info) {
      // The prefix separates options tested in both modes: --seconds gives "seconds" and
      // "Fleet_seconds". Other characters are dropped here instead of replaced, so --vcd-limit
      // becomes vcdlimit.
      std::string name = *info.param.mode ? "Fleet_" : "";
      for (const char* p = info.param.option; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// Each mode's --help shows every option it takes, in its group, and none of the other mode's; a
// range is said once, in the bracket, not again in the text; each fault kind is named.
TEST(Help, ListsEachModesOptionsOnceWithRangesInOnePlace) {
  // Each help text is fetched once and reused by all the checks below, which avoids starting the
  // program again for each option.
  const std::string board = help_text(""), fleet = help_text("--nodes 2");
  for (const char* group : {"Run:", "Sensor and air:", "Faults:", "Outputs:", "Checks:", "Debugging:", "Energy:"})
    EXPECT_NE(board.find(std::string("\n") + group + "\n"), std::string::npos) << group;
  EXPECT_NE(fleet.find("\nFleet:\n"), std::string::npos);
  // Goes through the declared options rather than a list kept here, so a new option that is left
  // out of the help fails at once. Only the first declared name is looked up.
  for (const auto& d : boardsim::declared_options()) {
    const std::string name = d.names.substr(0, d.names.find(','));
    // The image is a positional argument, shown in the help as IMAGE rather than under its
    // declared name, so the lookup would not find it.
    if (name == "image") continue;
    const bool in_board = d.takes != boardsim::Takes::Fleet, in_fleet = d.takes != boardsim::Takes::Board;
    // Comparing presence with membership tests both directions: an option must be listed in its
    // own mode's help and must be absent from the other's.
    EXPECT_EQ(!help_entry(board, name).empty(), in_board) << name << " in the lone board's help";
    // --json is the exception: the fleet accepts that name too, so an entry for it is expected
    // even when the declaration at hand is not a fleet one.
    EXPECT_EQ(!help_entry(fleet, name).empty(), in_fleet || name == "--json") << name << " in the fleet's help";
  }
  // A range in the text as well as in the bracket would be said twice.
  for (const auto* help : {&board, &fleet}) {
    std::istringstream in(*help);
    for (std::string line; std::getline(in, line);) {
      // Looks for a space before the bracket, so the "[=F]" in "--realtime[=F]" does not cut the
      // line short. Without a bracket the position is npos and the entire line is searched.
      const auto bracket = line.find(" [");
      const std::string text = line.substr(0, bracket);
      // Matches whole-number ranges in round brackets, such as "(0 to 255)". The same range in
      // square brackets does not match, even where a long bracket continues on the next line.
      EXPECT_FALSE(std::regex_search(text, std::regex(R"(\(\d+ to \d+\))"))) << "a range outside the bracket: " << line;
    }
  }
  // The cast relies on the fault kinds being numbered from 0 without gaps up to kFaultKindCount. A
  // kind added to the simulator is then required in the help without a change here.
  for (std::size_t k = 0; k < sim::kFaultKindCount; ++k) {
    const std::string kind(sim::fault_kind_name(static_cast<sim::FaultKind>(k)));
    EXPECT_NE(board.find(kind), std::string::npos) << kind;
  }
}

TEST(Help, VersionNamesBoardsimUnicornAndTheBuild) {
  const auto r = run_boardsim({"--version"}, refusal());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The patterns fix the layout and leave the numbers open, so a new release of boardsim or
  // Unicorn does not break the test. The trailing space demands that more text follows the version
  // on the same line.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^boardsim [0-9]+\.[0-9]+\.[0-9]+ )"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nUnicorn [0-9]+\.[0-9]+\.[0-9]+\n)"))) << r.out;
  // Expects three parts separated by commas: any text without a comma, one word of letters, then
  // GCC or clang followed by a space. A build with another compiler would need its name added
  // here.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nbuild [^,]+, [A-Za-z]+, (GCC|clang) )"))) << r.out;
}

}  // namespace
