// --snapshot-at and --restore as a user runs them: a run restored from a snapshot writes, from the
// snapshot's time on, what the straight run writes (its console with times on stdout, the serial,
// SPI and air logs, the energy figures of the whole run), with and without the idle skip; and
// every wrong use is refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "run_boardsim.h"

namespace {

using cli_test::read_file;
using cli_test::Result;

class SnapshotCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("boardsim_snap_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Result run(const std::string& args) {
    return cli_test::run_boardsim(cli_test::words(std::string(FIRMWARE_ELF) + " " + args));
  }
  // The logs and results of one run, named after it.
  std::string outputs(const std::string& run) {
    return "--serial-log-file " + path(run + ".serial") + " --spi-log " + path(run + ".spi") + " --air-log " +
           path(run + ".air") + " --energy-json " + path(run + ".energy.json");
  }
  std::filesystem::path dir_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class SnapshotCliBothWays : public SnapshotCli, public ::testing::WithParamInterface<const char*> {};

TEST_P(SnapshotCliBothWays, RestoredRunWritesWhatTheStraightRunWritesFromThereOn) {
  const std::string mode = GetParam();
  // 2.6 s falls between two readings; 4.0297 s inside the console line of the fourth.
  const Result straight = run("--seconds 7 -t " + mode + " --snapshot-at 4.0297:" + path("late.snap") +
                              " --snapshot-at 2.6:" + path("early.snap") + " " + outputs("straight"));
  ASSERT_EQ(straight.exit_code, 0) << straight.err;
  for (const char* snap : {"early", "late"}) {
    SCOPED_TRACE(snap);
    const std::string name = std::string("restored_") + snap;
    const Result restored =
        run("--seconds 7 -t " + mode + " --restore " + path(std::string(snap) + ".snap") + " " + outputs(name));
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_GT(restored.out.size(), 200u);
    EXPECT_TRUE(ends_with(straight.out, restored.out)) << restored.out;
    for (const char* log : {".serial", ".spi", ".air"}) {
      const std::string tail = read_file(path(name + log));
      EXPECT_FALSE(tail.empty()) << log;
      EXPECT_TRUE(ends_with(read_file(path(std::string("straight") + log)), tail)) << log;
    }
    // The energy account goes on from the saved one: the figures are the whole run's.
    EXPECT_EQ(read_file(path(name + ".energy.json")), read_file(path("straight.energy.json")));
  }
}

INSTANTIATE_TEST_SUITE_P(Skips, SnapshotCliBothWays, ::testing::Values("", "--no-fast-forward"),
                         [](const auto& info) { return std::string(info.param[0] ? "NoFastForward" : "FastForward"); });

// The steps of a --json result: name, outcome, start and end, one line each.
std::string step_lines(const std::string& json) {
  static const std::regex step(
      R"re(\{"name": ("[^\n]*?"), "where": "[^"]*", "outcome": "([a-z]+)", "start": ([0-9.]+), "end": ([0-9.]+)\})re");
  std::string out;
  for (std::sregex_iterator it(json.begin(), json.end(), step), end; it != end; ++it)
    out += (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str() + "\n";
  return out;
}

// A scenario started from a snapshot (the boot paid once) runs its steps from the snapshot's
// time as the same steps after a delay to that time do in the straight run: the same outcomes
// at the same times, the same console from there on; one that waits for what came before the
// snapshot fails as it should.
TEST_F(SnapshotCli, ScenarioStartsFromTheSnapshot) {
  const std::string snap = path("booted.snap");
  ASSERT_EQ(run("--seconds 3 --quiet --snapshot-at 2.6:" + snap).exit_code, 0);
  const std::string steps =
      "  - wait-packet: {text: \"    23.4\", timeout: 1500ms}\n"
      "  - fault: {kind: no-ack, for: 2s}\n"
      "  - wait-serial: {text: \"There was something wrong!\", timeout: 1100ms}\n"
      "  - expect-period: {lines: \"Temperature\", min: 1000ms, max: 1025ms, over: 2500ms}\n";
  const auto scenario = [&](const std::string& name, const std::string& first_steps) {
    std::ofstream(path(name + ".yaml")) << "name: " << name << "\nversion: 1\nsteps:\n" << first_steps << steps;
    return path(name + ".yaml");
  };
  const Result straight =
      run("-t --scenario " + scenario("straight", "  - delay: 2600ms\n") + " --json " + path("straight.json"));
  ASSERT_EQ(straight.exit_code, 0) << straight.err;
  const Result restored =
      run("-t --restore " + snap + " --scenario " + scenario("restored", "") + " --json " + path("restored.json"));
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  const std::string a = step_lines(read_file(path("straight.json"))), b = step_lines(read_file(path("restored.json")));
  ASSERT_EQ(std::count(a.begin(), a.end(), '\n'), 5) << a;
  EXPECT_EQ(a.substr(a.find('\n') + 1), b) << "the steps after the delay";
  EXPECT_GT(restored.out.size(), 200u);
  EXPECT_TRUE(ends_with(straight.out, restored.out)) << restored.out;

  const Result boot = run("--restore " + snap + " --scenario " +
                          scenario("boot", "  - wait-serial: {text: \"nRF24 Init is OK!\", timeout: 1s}\n"));
  EXPECT_EQ(boot.exit_code, 42) << boot.err;  // a step timed out
  EXPECT_NE(boot.err.find("timed out: waited for console text \"nRF24 Init is OK!\" from 2.600000 s"),
            std::string::npos)
      << boot.err;
}

TEST_F(SnapshotCli, WrongUsesAreRefusedWithTheReason) {
  const std::string snap = path("a.snap");
  ASSERT_EQ(run("--seconds 2 --quiet --snapshot-at 1.5:" + snap).exit_code, 0);
  std::string damaged = read_file(snap);
  damaged[damaged.size() / 3] ^= 0x20;
  std::ofstream(path("damaged.snap"), std::ios::binary) << damaged;
  std::ofstream(path("empty.snap"), std::ios::binary) << "";
  const struct {
    std::string args, says;
  } cases[] = {
      {"--restore " + path("damaged.snap"), "is damaged \\(CRC mismatch\\)"},
      {"--restore " + path("empty.snap"), "not a board snapshot"},
      {"--restore " + snap + " --seconds 1", "--seconds 1 ends the run before the snapshot's time \\(1.5"},
      {"--restore " + snap + " --seed 5", "configured otherwise"},
      {"--restore " + snap + " --energy", "has no energy account"},
      {"--restore " + snap + " --snapshot-at 1:" + path("b.snap"), "before the restored snapshot's time"},
      {"--seconds 2 --snapshot-at 2:" + path("b.snap"), "at or after the end of the run"},
      {"--snapshot-at soon:" + path("b.snap"), "expects SECONDS:FILE"},
      {"--snapshot-at 1:", "expects SECONDS:FILE"},
      {"--snapshot-at 1:" + std::string(FIRMWARE_ELF), "--snapshot-at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.says))) << r.err;
  }
  // Another image.
  const Result other = cli_test::run_boardsim(cli_test::words(std::string(FAULT_ELF) + " --restore " + snap));
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.err.find("another image"), std::string::npos) << other.err;
}

}  // namespace
