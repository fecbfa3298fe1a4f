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
using cli_test::Result;
using cli_test::RunSetup;
using cli_test::words;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  const Result r = boardsim(elf() + " --realtime 0.01 --seconds 0 --json DIR/run.json", setup);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_LT(r.signal_to_exit.count(), 400) << "the run went on sleeping after Ctrl-C";
  EXPECT_EQ(check({"--result", "interrupted", "--exit-code", "130", "json=" + path("run.json")}), "");
}

}  // namespace
