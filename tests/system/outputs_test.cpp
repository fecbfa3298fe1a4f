// boardsim's outputs as CI and a hostile user meet them: a run stopped by a signal (what
// timeout, a cancelled job, a closed terminal or `| head -1` do) leaves every output complete and
// valid and says "interrupted"; an output that is an input or another output is refused before
// anything is written; an output that cannot be written is found before the run when it can be,
// stops the run when it fails during it, and never lets a result file say "passed".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_boardsim.h"

namespace {

namespace fs = std::filesystem;
using cli_test::read_file;
using cli_test::Result;
using cli_test::RunSetup;
using cli_test::words;

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("boardsim_outputs_" + std::to_string(::getpid()) + "_" + name);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return path(name);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // DIR/ in `line` is this test's folder.
  std::string expand(std::string line) const {
    for (std::size_t at; (at = line.find("DIR/")) != std::string::npos;) line.replace(at, 4, (dir_ / "").string());
    return line;
  }
  Result boardsim(const std::string& line, const RunSetup& setup = {}) const {
    return cli_test::run_boardsim(words(expand(line)), setup);
  }
  // The files read as their readers would (tests/system/check_outputs.py): "" when all are
  // good, else why not.
  static std::string check(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/system/check_outputs.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = cli_test::run_program(argv);
    return r.exit_code == 0 ? "" : r.out + r.err;
  }

  static std::string elf() { return FIRMWARE_ELF; }
  fs::path dir_;
};

// A run with an end far off, stopped once the node has sent its first packet.
enum class Mode { LoneBoard, Scenario, Fleet };

struct StopCase {
  const char* name;
  Mode mode;
  int signal;  // SIGPIPE: stdout's reader leaves instead
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
  }
  return std::to_string(signal);
}

class Stopped : public Outputs, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stopped, LeavesEveryOutputCompleteAndSaysInterrupted) {
  const auto& c = GetParam();
  const std::string image = elf();
  std::string line;
  std::vector<std::string> files;  // KIND=PATH for the check
  const auto out = [&](const std::string& option, const std::string& kind, const std::string& name) {
    line += " " + option + " DIR/" + name;
    if (!kind.empty()) files.push_back(kind + "=" + path(name));
  };
  if (c.mode == Mode::Fleet) {
    line = image + " --nodes 2 --seconds 0 --console all";
    out("--fleet-json", "fleet-json", "fleet.json");
    out("--plot", "svg", "fleet.svg");
  } else {
    if (c.mode == Mode::Scenario)
      line = image + " --raw --scenario " +
             file("long.yaml", "name: long\nversion: 1\nsteps:\n  - wait-serial: \"Data sent!\"\n  - delay: 10h\n");
    else
      line = image + " --raw --seconds 0";
    out("--json", "json", "run.json");
    out("--junit", "junit", "run.xml");
    out("--energy-json", "energy-json", "energy.json");
    out("--plot", "svg", "run.svg");
    out("--life-plot", "svg", "life.svg");
    out("--spi-log", "log", "spi.log");
    out("--air-log", "log", "air.log");
    out("--vcd", "vcd", "run.vcd");
    out("--serial-log-file", "", "serial.log");
  }
  RunSetup setup;
  setup.limit = std::chrono::seconds(60);
  // Late enough for every log to have passed through its buffer many times.
  if (c.signal == SIGPIPE) {
    setup.close_stdout_when = "Data sent!";
  } else {
    setup.signal = c.signal;
    setup.signal_when = "Data sent!";
    setup.signal_delay = std::chrono::milliseconds(300);
  }
  const Result r = boardsim(line, setup);
  ASSERT_FALSE(r.timed_out) << "the run went on after the signal\n" << r.err;
  EXPECT_EQ(r.killed_by, 0) << "the signal ended the process";
  const int status = 128 + c.signal;
  EXPECT_EQ(r.exit_code, status) << r.err;
  EXPECT_NE(r.err.find("boardsim: interrupted by " + signal_name(c.signal) + " at "), std::string::npos) << r.err;

  std::vector<std::string> args{"--result", "interrupted", "--exit-code", std::to_string(status)};
  args.insert(args.end(), files.begin(), files.end());
  EXPECT_EQ(check(args), "");
  if (c.mode == Mode::Fleet) return;
  if (c.mode == Mode::Scenario) {
    EXPECT_NE(r.err.find("long.yaml:5: delay 36000 s: interrupted: interrupted at "), std::string::npos) << r.err;
  }
  // With --raw, stdout is the console byte for byte, as the serial log is; a reader that left
  // took only the start.
  const std::string serial = read_file(path("serial.log"));
  EXPECT_NE(serial.find("Data sent!\r\n"), std::string::npos);
  if (c.signal != SIGPIPE) {
    EXPECT_EQ(serial, r.out) << "the serial log and the console differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped,
                         ::testing::Values(StopCase{"LoneBoardSigint", Mode::LoneBoard, SIGINT},
                                           StopCase{"LoneBoardSigterm", Mode::LoneBoard, SIGTERM},
                                           StopCase{"LoneBoardSighup", Mode::LoneBoard, SIGHUP},
                                           StopCase{"LoneBoardReaderLeaves", Mode::LoneBoard, SIGPIPE},
                                           StopCase{"ScenarioSigint", Mode::Scenario, SIGINT},
                                           StopCase{"ScenarioSigterm", Mode::Scenario, SIGTERM},
                                           StopCase{"ScenarioSighup", Mode::Scenario, SIGHUP},
                                           StopCase{"ScenarioReaderLeaves", Mode::Scenario, SIGPIPE},
                                           StopCase{"FleetSigint", Mode::Fleet, SIGINT},
                                           StopCase{"FleetSigterm", Mode::Fleet, SIGTERM},
                                           StopCase{"FleetSighup", Mode::Fleet, SIGHUP},
                                           StopCase{"FleetReaderLeaves", Mode::Fleet, SIGPIPE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under the slowest pacing a stretch of the run waits a second of wall time; Ctrl-C in the
// middle of it ends the run at once, not when the wait is over.
TEST_F(Outputs, CtrlCEndsAPacedRunAtOnce) {
  RunSetup setup;
  setup.signal = SIGINT;
  setup.signal_when = "nRF24 Init is OK!";
  setup.signal_delay = std::chrono::milliseconds(100);  // well into the wait after the line
  const Result r = boardsim(elf() + " --realtime=0.01 --seconds 0 --json DIR/run.json", setup);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_LT(r.signal_to_exit.count(), 400) << "the run went on sleeping after Ctrl-C";
  EXPECT_EQ(check({"--result", "interrupted", "--exit-code", "130", "json=" + path("run.json")}), "");
}

}  // namespace

// An output that is an input, or another output, by any name: refused before anything is
// written, naming both, and the input is left as it was. DIR/ holds a copy of the image
// (image.elf, with a hard link hard.elf and a symbolic link link.elf), a profile, a scenario
// with a profile of its own, a fleet file, an existing file and a folder.
struct ClashCase {
  const char* name;
  std::string args;  // the whole command line but boardsim
  const char* says;  // part of the message
  std::string stdout_path = "";
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class Clashes : public Outputs, public ::testing::WithParamInterface<ClashCase> {
 protected:
  void SetUp() override {
    Outputs::SetUp();
    fs::copy_file(FIRMWARE_ELF, dir_ / "image.elf");
    fs::create_hard_link(dir_ / "image.elf", dir_ / "hard.elf");
    fs::create_symlink(dir_ / "image.elf", dir_ / "link.elf");
    fs::create_directories(dir_ / "sub");
    for (const auto& [name, text] : inputs()) file(name, text);
  }
  std::vector<std::pair<std::string, std::string>> inputs() const {
    return {{"p.profile", "0 20\n"},
            {"warm.profile", "0 30\n"},
            {"s.yaml", "name: s\nversion: 1\nboard:\n  profile: warm.profile\nsteps:\n  - delay: 1s\n"},
            {"f.fleet", expand("node profile=DIR/p.profile\nnode image=DIR/image.elf\n")},
            {"old.txt", "an earlier run's file\n"}};
  }
};

TEST_P(Clashes, AreRefusedBeforeAnythingIsWritten) {
  const auto& c = GetParam();
  const std::string image = read_file(path("image.elf"));
  RunSetup setup;
  setup.limit = std::chrono::seconds(30);
  if (!c.stdout_path.empty()) setup.stdout_path = expand(c.stdout_path);
  const Result r = boardsim(c.args, setup);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(expand(c.says)), std::string::npos) << "expected \"" << expand(c.says) << "\" in\n" << r.err;
  const std::string out = c.stdout_path.empty() ? r.out : read_file(setup.stdout_path);
  EXPECT_EQ(out.find("Temperature"), std::string::npos) << "it ran";
  EXPECT_EQ(out.find("fleet:"), std::string::npos) << "it ran";
  EXPECT_EQ(read_file(path("image.elf")), image) << "the image was written";
  for (const auto& [name, text] : inputs()) EXPECT_EQ(read_file(path(name)), text) << name << " was written";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Clashes,
    ::testing::Values(
        ClashCase{"SerialLogOnTheImage", "DIR/image.elf --serial-log-file DIR/image.elf",
                  "--serial-log-file (DIR/image.elf) is the image (DIR/image.elf)"},
        ClashCase{"WaveformOnTheImageByAnotherName", "DIR/image.elf --vcd DIR/sub/../image.elf",
                  "--vcd (DIR/sub/../image.elf) is the image (DIR/image.elf)"},
        ClashCase{"SpiLogOnAHardLinkOfTheImage", "DIR/image.elf --spi-log DIR/hard.elf",
                  "--spi-log (DIR/hard.elf) is the image"},
        ClashCase{"JsonOnALinkToTheImage", "DIR/link.elf --json DIR/image.elf", "--json (DIR/image.elf) is the image"},
        ClashCase{"JunitOnTheProfile", "DIR/image.elf --profile DIR/p.profile --junit DIR/p.profile",
                  "--junit (DIR/p.profile) is --profile (DIR/p.profile)"},
        ClashCase{"EnergyJsonOnTheScenario", "DIR/image.elf --scenario DIR/s.yaml --energy-json DIR/s.yaml",
                  "--energy-json (DIR/s.yaml) is --scenario"},
        ClashCase{"AirLogOnTheScenariosProfile", "DIR/image.elf --scenario DIR/s.yaml --air-log DIR/warm.profile",
                  "--air-log (DIR/warm.profile) is the scenario's profile"},
        ClashCase{"TwoLogsOnOneNewFile", "DIR/image.elf --spi-log DIR/new.log --air-log DIR/sub/../new.log",
                  "--spi-log (DIR/new.log) and --air-log (DIR/sub/../new.log) are one file"},
        ClashCase{"TwoResultsOnOneFile", "DIR/image.elf --json DIR/old.txt --junit DIR/old.txt",
                  "--junit (DIR/old.txt) and --json (DIR/old.txt) are one file"},
        ClashCase{"TwoPlotsOnOneFile", "DIR/image.elf --life-plot DIR/run.svg --plot DIR/sub/../run.svg",
                  "--plot (DIR/sub/../run.svg) and --life-plot (DIR/run.svg) are one file"},
        ClashCase{"JsonOnTheConsolesFile", "DIR/image.elf --seconds 1 --json DIR/console.txt",
                  "--json (DIR/console.txt) and standard output are one file", "DIR/console.txt"},
        ClashCase{"FleetJsonOnTheFleetFile", "DIR/image.elf --fleet DIR/f.fleet --fleet-json DIR/f.fleet",
                  "--fleet-json (DIR/f.fleet) is --fleet (DIR/f.fleet)"},
        ClashCase{"FleetJsonOnANodesProfile", "DIR/image.elf --fleet DIR/f.fleet --fleet-json DIR/p.profile",
                  "--fleet-json (DIR/p.profile) is the profile of node 0"},
        ClashCase{"FleetJsonOnAHardLinkOfTheImage", "DIR/image.elf --nodes 2 --fleet-json DIR/hard.elf",
                  "--fleet-json (DIR/hard.elf) is the image (DIR/image.elf)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device is no file a run could overwrite: two results to /dev/null run as one would.
TEST_F(Outputs, DevicesAreNoClash) {
  const Result r = boardsim(elf() +
                            " --seconds 1.1 --json /dev/null --junit /dev/null --spi-log DIR/a.log "
                            "--air-log DIR/b.log");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Temperature"), std::string::npos);
}

// An output that cannot be opened is found before the run: nothing runs, and the message says
// which option, which file and why.
struct UnwritableCase {
  const char* name;
  std::string args;  // after the image
  const char* says;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class Unwritable : public Outputs, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(Unwritable, IsRefusedBeforeTheRun) {
  const auto& c = GetParam();
  fs::create_directories(dir_ / "folder");
  fs::create_directories(dir_ / "folder.svg");
  RunSetup setup;
  setup.limit = std::chrono::seconds(30);
  const Result r = boardsim(elf() + " " + c.args, setup);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(expand(c.says)), std::string::npos) << "expected \"" << expand(c.says) << "\" in\n" << r.err;
  EXPECT_EQ(r.out, "") << "it ran";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Unwritable,
    ::testing::Values(UnwritableCase{"JsonIntoAMissingFolder", "--seconds 5 --json DIR/none/r.json",
                                     "--json: cannot write DIR/none/r.json: No such file or directory"},
                      UnwritableCase{"JunitOntoAFolder", "--seconds 5 --junit DIR/folder",
                                     "--junit: cannot write DIR/folder: it is a directory"},
                      UnwritableCase{"EnergyJsonIntoAMissingFolder", "--seconds 5 --energy-json DIR/none/e.json",
                                     "--energy-json: cannot write DIR/none/e.json"},
                      UnwritableCase{"PlotIntoAMissingFolder", "--seconds 5 --plot DIR/none/p.svg",
                                     "--plot: cannot write DIR/none/p.svg"},
                      UnwritableCase{"LifePlotOntoAFolder", "--seconds 5 --life-plot DIR/folder.svg",
                                     "--life-plot: cannot write DIR/folder.svg: it is a directory"},
                      UnwritableCase{"SerialLogOntoAFolder", "--seconds 5 --serial-log-file DIR/folder",
                                     "--serial-log-file: cannot write DIR/folder: it is a directory"},
                      UnwritableCase{"FleetJsonIntoAMissingFolder",
                                     "--nodes 2 --seconds 5 --fleet-json DIR/none/f.json",
                                     "--fleet-json: cannot write DIR/none/f.json: No such file or directory"},
                      UnwritableCase{"FleetPlotOntoAFolder", "--nodes 2 --seconds 5 --plot DIR/folder.svg",
                                     "--plot: cannot write DIR/folder.svg: it is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A result file that cannot be written (found only when it is written: a full disk) fails the
// run, and stops none of the others: each is written, says "failed" with exit code 2 and names
// the file that failed.
struct ResultFailureCase {
  const char* name;
  std::string args;                // after the image; DIR/ files are read back
  std::vector<std::string> files;  // KIND=DIR/NAME, each written and saying so
  const char* says;                // in stderr and in the JSON results, when there are any
};

void PrintTo(const ResultFailureCase& c, std::ostream* os) { *os << c.name; }

class ResultFailures : public Outputs, public ::testing::WithParamInterface<ResultFailureCase> {};

TEST_P(ResultFailures, FailTheRunAndSpareTheOthers) {
  const auto& c = GetParam();
  fs::create_symlink("/dev/full", dir_ / "full.svg");  // --plot takes only names ending in .svg
  const Result r = boardsim(elf() + " " + c.args);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  std::vector<std::string> args{"--result", "failed", "--exit-code", "2"};
  for (const auto& f : c.files) args.push_back(expand(f));
  EXPECT_EQ(check(args), "");
  for (const auto& f : c.files) {
    if (f.rfind("energy-json=", 0) == 0) continue;  // figures, no steps
    EXPECT_NE(read_file(expand(f.substr(f.find('=') + 1))).find(c.says), std::string::npos)
        << f << " does not say what failed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ResultFailures,
    ::testing::Values(ResultFailureCase{"EnergyJson",
                                        "--seconds 1.1 --energy-json /dev/full --json DIR/r.json --junit DIR/r.xml",
                                        {"json=DIR/r.json", "junit=DIR/r.xml"},
                                        "--energy-json: cannot write /dev/full: No space left on device"},
                      ResultFailureCase{"Json",
                                        "--seconds 1.1 --json /dev/full --junit DIR/r.xml --energy-json DIR/e.json",
                                        {"junit=DIR/r.xml", "energy-json=DIR/e.json"},
                                        "--json: cannot write /dev/full: No space left on device"},
                      ResultFailureCase{"Plot",
                                        "--seconds 1.1 --plot DIR/full.svg --json DIR/r.json --junit DIR/r.xml",
                                        {"json=DIR/r.json", "junit=DIR/r.xml"},
                                        "--plot: cannot write "},
                      ResultFailureCase{"FleetPlot",
                                        "--nodes 2 --seconds 1.1 --plot DIR/full.svg --fleet-json DIR/f.json",
                                        {"fleet-json=DIR/f.json"},
                                        "--plot: cannot write "}),
    [](const auto& info) { return std::string(info.param.name); });

// An output that fails during the run stops it within a stretch (a plain run's second, a
// scenario's poll), whichever runs the board: the result says "failed", exit code 2, and why.
struct StopCaseOnError {
  const char* name;
  std::string args;  // after the image; LONG is a scenario of a 100 s delay
  const char* says;
  std::string stdout_path = "";
};

void PrintTo(const StopCaseOnError& c, std::ostream* os) { *os << c.name; }

class WriteErrors : public Outputs, public ::testing::WithParamInterface<StopCaseOnError> {};

TEST_P(WriteErrors, StopTheRunAndFailIt) {
  const auto& c = GetParam();
  std::string args = c.args;
  const std::string scenario = file("long.yaml", "name: long\nversion: 1\nsteps:\n  - delay: 100s\n");
  if (const auto at = args.find("LONG"); at != std::string::npos) args.replace(at, 4, scenario);
  RunSetup setup;
  setup.stdout_path = c.stdout_path;
  const bool fleet = args.find("--nodes") != std::string::npos;
  const Result r = boardsim(elf() + " " + args + (fleet ? " --fleet-json DIR/r.json" : " --json DIR/r.json"), setup);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  const std::string json = read_file(path("r.json"));
  EXPECT_EQ(check({"--result", "failed", "--exit-code", "2", (fleet ? "fleet-json=" : "json=") + path("r.json")}), "");
  EXPECT_NE(json.find(c.says), std::string::npos) << json;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"re("simulated_(?:seconds|s)": ([0-9.e+]+))re"))) << json;
  EXPECT_LE(std::stod(m[1]), 2.0) << "the run went on after its output failed";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteErrors,
    ::testing::Values(StopCaseOnError{"SerialLogInAPlainRun", "--seconds 2000 --serial-log-file /dev/full",
                                      "--serial-log-file: write error on /dev/full: No space left on device"},
                      StopCaseOnError{"AirLogInAScenario", "--scenario LONG --air-log /dev/full",
                                      "--air-log: write error on /dev/full: No space left on device"},
                      StopCaseOnError{"SpiLogInAScenario", "--scenario LONG --spi-log /dev/full",
                                      "--spi-log: write error on /dev/full: No space left on device"},
                      StopCaseOnError{"SerialLogInAScenario", "--scenario LONG --serial-log-file /dev/full",
                                      "--serial-log-file: write error on /dev/full: No space left on device"},
                      StopCaseOnError{"WaveformInAScenario", "--scenario LONG --vcd /dev/full",
                                      "write error on VCD file /dev/full: No space left on device"},
                      StopCaseOnError{"ConsoleInAScenario", "--scenario LONG", "write error on standard output",
                                      "/dev/full"},
                      StopCaseOnError{"ConsoleOfAFleet", "--nodes 2 --seconds 2000 --console all",
                                      "write error on standard output", "/dev/full"}),
    [](const auto& info) { return std::string(info.param.name); });

// A waveform grows by about 13 KB a simulated second: a report says when it has passed a tenth
// of --vcd-limit, and at the limit the file ends, complete, while the run goes on to its end.
TEST_F(Outputs, AWaveformStopsAtItsLimitAndTheRunGoesOn) {
  const Result r = boardsim(elf() + " --seconds 200 --report info --vcd DIR/run.vcd --vcd-limit 1 --json DIR/run.json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(info: board .*: the VCD file .*run\.vcd has passed 0\.1 MB \(1[0-9]\.[0-9] KB a simulated )"
                        R"(second\); it stops at 1 MB \(--vcd-limit\))")))
      << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex(R"(the VCD file .*run\.vcd reached its limit of 1 MB \(--vcd-limit\) at )"
                                           R"(([0-9.]+) s: the waveform ends there, the run goes on)")))
      << r.err;
  const double stopped = std::stod(m[1]);
  EXPECT_GT(stopped, 50.0);
  EXPECT_LT(stopped, 150.0);
  EXPECT_LE(fs::file_size(path("run.vcd")), 1000u * 1000u);
  EXPECT_EQ(check({"vcd=" + path("run.vcd")}), "");
  EXPECT_NE(read_file(path("run.json")).find("\"simulated_seconds\": 200.0"), std::string::npos) << "the run went on";
}
