// boardsim as a user and CI run it: what a run shows, exit codes, the one-line checks, scenario
// files, result files and write errors, a fleet's table and figures. Each case runs the program
// on the real image.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "run_boardsim.h"

namespace {

using cli_test::read_file;
using cli_test::Result;
using cli_test::words;

// boardsim with the words of `line`.
Result boardsim(const std::string& line) { return cli_test::run_boardsim(words(line)); }

class BoardsimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("boardsim_cli_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is handed to the program.
  std::string file(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Names a file without creating it, for results that the program itself is to write.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string elf() { return FIRMWARE_ELF; }
  std::filesystem::path dir_;
};

struct ExitCase {
  const char* name;
  std::string args;  // after the firmware image
  int code;
  const char* output;  // a regular expression stderr must contain
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// BoardsimCli already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ExitCodes : public BoardsimCli, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, AsDocumented) {
  const auto& c = GetParam();
  const Result r = boardsim(elf() + " " + c.args);
  EXPECT_EQ(r.exit_code, c.code) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(c.output))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodes,
    ::testing::Values(
        ExitCase{"PlainRunWithoutErrors", "--seconds 1.1 --quiet", 0, "base station received 2 packet"},
        ExitCase{"AllExpectedTextsSeen", "--expect-text 'Data sent!' --expect-text 'nRF24 Init is OK!'", 0,
                 "boardsim: passed \\(2 of 2 passed\\)"},
        ExitCase{"ExpectedTextNeverSeen", "--seconds 1.1 --expect-text 'never printed'", 42,
                 "expect-text \"never printed\": timed out: \"never printed\" not seen by 1\\.100000 s"},
        ExitCase{"TimeoutExitCodeChosen", "--seconds 0.5 --expect-text 'never printed' --timeout-exit-code 7", 7,
                 "timed out"},
        ExitCase{"FailTextSeen", "--seconds 3 --no-base-station --fail-text 'There was something wrong!'", 1,
                 "fail text \"There was something wrong!\" seen at 0\\.0"},
        ExitCase{"FailTextNotSeen", "--seconds 1.1 --fail-text 'There was something wrong!'", 0, "passed \\(1 of 1"},
        ExitCase{"BadFaultArgument", "--fault no-ack@2", 2, "--fault 'no-ack@2': bad duration '2': a unit is required"},
        ExitCase{"UnknownOption", "--no-such-option", 2, "no-such-option"},
        ExitCase{"BadTimeoutExitCode", "--timeout-exit-code 300 --expect-text x", 2, "timeout-exit-code"},
        ExitCase{"MissingScenarioFile", "--scenario /nonexistent/s.yaml", 2,
                 "/nonexistent/s.yaml: cannot open the file \\(No such file or directory\\)"},
        ExitCase{"WritesToAFullDisk", "--seconds 0.1 --json /dev/full", 2,
                 "cannot write /dev/full: No space left on device"},
        ExitCase{"JunitToAFullDisk", "--seconds 0.1 --junit /dev/full", 2,
                 "cannot write /dev/full: No space left on device"},
        ExitCase{"SerialLogToAFullDisk", "--seconds 0.1 --serial-log-file /dev/full", 2,
                 "write error on /dev/full: No space left on device"},
        ExitCase{"SpiLogToAFullDisk", "--seconds 0.1 --spi-log /dev/full", 2,
                 "write error on /dev/full: No space left on device"},
        ExitCase{"AirLogToAFullDisk", "--seconds 0.1 --air-log /dev/full", 2,
                 "write error on /dev/full: No space left on device"},
        ExitCase{"WaveformToAFullDisk", "--seconds 0.1 --vcd /dev/full", 2,
                 "write error on VCD file /dev/full: No space left on device"},
        ExitCase{"WaveformInAMissingFolder", "--seconds 0.1 --vcd /nonexistent/run.vcd", 2,
                 "--vcd: cannot write /nonexistent/run.vcd: No such file or directory"},
        // The base station is off the air for the first two passes.
        ExitCase{"FaultFromTheCommandLine", "--seconds 2.5 --quiet --fault base-station-off@0s+1500ms", 0,
                 "base station received 1 packet"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain run in which a model reports an error exits 3, a lone board's and a fleet's alike (a
// fleet of the faulting image, or one node of it in a fleet file); the JSON says so.
struct ModelErrorCase {
  const char* name;
  std::string args;  // after the faulting image; DIR/ is the test's folder
  const char* json;  // the option that writes the run's JSON
};

void PrintTo(const ModelErrorCase& c, std::ostream* os) { *os << c.name; }

class ModelErrors : public BoardsimCli, public ::testing::WithParamInterface<ModelErrorCase> {};

TEST_P(ModelErrors, AreExit3) {
  const auto& c = GetParam();
  file("mixed.fleet", "node image=" + elf() + "\nnode\n");
  std::string args = c.args;
  for (std::size_t at; (at = args.find("DIR/")) != std::string::npos;) args.replace(at, 4, (dir_ / "").string());
  const Result r = boardsim(std::string(FAULT_ELF) + " " + args + " " + c.json + " " + path("run.json"));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("a model reported an error"), std::string::npos) << r.err;
  const std::string json = read_file(path("run.json"));
  EXPECT_NE(json.find("\"result\": \"model error\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"exit_code\": 3"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelErrors,
                         ::testing::Values(ModelErrorCase{"LoneBoard", "--seconds 0.5", "--json"},
                                           ModelErrorCase{"Fleet", "--nodes 2 --seconds 0.5", "--fleet-json"},
                                           ModelErrorCase{"OneNodeOfAFleetFile",
                                                          "--fleet DIR/mixed.fleet --seconds 0.5", "--fleet-json"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The plot from the command line (where the board keeps no console history) has every reading
// and every failed send the console printed, over a run with more lines than a history keeps.
TEST_F(BoardsimCli, PlotShowsEveryReadingAndFailureOfALongRun) {
  const Result r = boardsim(elf() + " --seconds 500 --no-base-station --quiet --plot " + path("run.svg"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t lines = 0, readings = 0, failures = 0;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line); ++lines) {
    readings += line.find("Temperature") != std::string::npos;
    failures += line.find("There was something wrong!") != std::string::npos;
  }
  ASSERT_GT(lines, 1024u) << "no longer than a history";
  const std::string svg = read_file(path("run.svg"));
  const auto count = [&](const std::string& series) {
    std::smatch m;
    const std::regex re("<g class=\"series\" data-name=\"" + series + "\" data-count=\"([0-9]+)\"");
    return std::regex_search(svg, m, re) ? std::stoul(m[1]) : 0ul;
  };
  EXPECT_EQ(count("temperature read"), readings);
  EXPECT_EQ(count("failures"), failures + 1);  // a running count, from (0, 0)
  EXPECT_GE(readings, 490u);                   // a pass without a base station is a little over a second
}

// The fleet's "base station received" and its JSON count every packet, past any bounded record.
TEST_F(BoardsimCli, FleetCountsEveryPacketTheBaseStationReceived) {
  const Result r = boardsim(elf() + " --nodes 12 --seconds 90 --threads 2 --quiet --fleet-json " + path("fleet.json"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("base station received ([0-9]+) packet"))) << r.err;
  const unsigned long received = std::stoul(m[1]);
  EXPECT_GT(received, 1024u);
  const std::string json = read_file(path("fleet.json"));
  EXPECT_NE(json.find("\"base_station_received\": " + std::to_string(received) + ","), std::string::npos) << json;
  ASSERT_TRUE(std::regex_search(
      json, m,
      std::regex(R"re("total": \{"sent": [0-9]+, "acked": [0-9]+, "delivered": ([0-9]+), "duplicate": ([0-9]+))re")))
      << json;
  EXPECT_EQ(std::stoul(m[1]) + std::stoul(m[2]), received) << "the base station received what was delivered";
}

TEST_F(BoardsimCli, ABadScenarioRunsNothing) {
  const std::string s =
      file("bad.yaml", "name: bad\nversion: 1\nsteps:\n  - delay: 1s\n  - wait-serial: {text: a, timeout: 3}\n");
  const Result r = boardsim(elf() + " --scenario " + s);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(s + ":5: wait-serial: timeout: bad duration '3': a unit is required"), std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("nRF24"), std::string::npos) << "the image ran: " << r.out;
}

TEST_F(BoardsimCli, ScenarioPassesAndWritesItsResults) {
  const std::string s = file("ok.yaml", R"(name: link and sensor
version: 1
steps:
  - wait-serial: "Application has started!"
  - wait-packet: {text: "    23.4", timeout: 2s}
  - set-control: {part-id: temp1, control: temperature, value: 30.5}
  - wait-packet: {text: "    30.5", timeout: 2s}
  - expect-symbol: {name: TXData, text: "    30.5"}
  - base-send: {text: "PING"}
  - delay: 100ms
  - expect-report: {category: guest-error, count: 0}
)");
  const Result r = boardsim(elf() + " --scenario " + s + " --junit " + path("r.xml") + " --json " + path("r.json") +
                            " --serial-log-file " + path("serial.log"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string xml = read_file(path("r.xml"));
  EXPECT_NE(xml.find("<testsuite name=\"link and sensor\" tests=\"8\" failures=\"0\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"03 set-control temperature 30.50\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
  const std::string json = read_file(path("r.json"));
  EXPECT_NE(json.find("\"result\": \"passed\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"packets\": {\"node_sent\": 2, \"base_received\": 2, \"base_sent\": 1}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"console_lines\": 6,"), std::string::npos) << json;
  const std::string log = read_file(path("serial.log"));
  EXPECT_EQ(log.rfind("nRF24 Init is OK!\r\nApplication has started!\r\n", 0), 0u) << log;
  EXPECT_NE(log.find("Temperature:  *    30.5* degres"), std::string::npos) << log;
}

// A wait matches only what arrives after it starts; the failure names what it waited for, what
// it saw last and when.
TEST_F(BoardsimCli, AWaitDoesNotMatchWhatCameBefore) {
  const std::string s = file("late.yaml", R"(name: late
version: 1
steps:
  - delay: 100ms
  - wait-serial: {text: "Application has started!", timeout: 500ms}
  - delay: 1s
)");
  const Result r = boardsim(elf() + " --scenario " + s + " --junit " + path("r.xml"));
  EXPECT_EQ(r.exit_code, 42) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(s + ":5: wait-serial \"Application has started!\": timed out: "
                                                      "waited for console text \"Application has started!\" from "
                                                      "0\\.100000 s: timed out after 500 ms at 0\\.600000 s; saw last "
                                                      "the line \"Data sent!\" at 0\\.00")))
      << r.err;
  const std::string xml = read_file(path("r.xml"));
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" skipped=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped"), std::string::npos) << xml;
}

TEST_F(BoardsimCli, AFailedExpectationIsExit1) {
  const std::string s = file("pin.yaml", R"(name: pin
version: 1
steps:
  - wait-serial: "Data sent!"
  - expect-pin: {pin: PA8, value: 0}
)");
  const Result r = boardsim(elf() + " --scenario " + s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find(":5: expect-pin PA8 = 0: failed: PA8 is 1 at 0.00"), std::string::npos) << r.err;
}

TEST_F(BoardsimCli, PeriodOutOfBoundsFails) {
  const std::string s = file("period.yaml", R"(name: period
version: 1
steps:
  - expect-period: {lines: "Temperature", min: 500ms, max: 900ms, over: 2500ms}
)");
  const Result r = boardsim(elf() + " --scenario " + s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("lines with \"Temperature\" 100[0-9]\\.[0-9]+ ms apart"))) << r.err;
}

// A scenario's board options replace the command line's.
TEST_F(BoardsimCli, ScenarioBoardOptionsApply) {
  const std::string s = file("board.yaml", R"(name: board
version: 1
board: {counts: 4095, base-station: false, radio: absent-ones}
steps:
  - wait-serial: {text: "nRF24 Init fucked UP!", timeout: 100ms}
  - wait-serial: {text: "Temperature:  *   330.2* degres", timeout: 100ms}
)");
  const Result r = boardsim(elf() + " --temperature 20 --scenario " + s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("base station received"), std::string::npos) << "a base station was there: " << r.err;
}

// --seconds bounds a scenario: a step still under way then times out.
TEST_F(BoardsimCli, TheRunsLimitEndsAScenario) {
  const std::string s = file("long.yaml", "name: long\nversion: 1\nsteps:\n  - delay: 5s\n");
  const Result r = boardsim(elf() + " --scenario " + s + " --seconds 1 --quiet");
  EXPECT_EQ(r.exit_code, 42) << r.err;
  EXPECT_NE(r.err.find("the run's limit reached after 1 s of 5 s"), std::string::npos) << r.err;
}

// The attribute `name` of the first element matching `element_re`.
std::string attr(const std::string& svg, const std::string& element_re, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex(element_re + "[^>]*\\b" + name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

// A series' points as the plot carries them ("x,y x,y ...", NaN for a gap).
std::vector<std::pair<double, double>> series_values(const std::string& svg, const std::string& name) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(attr(svg, "<g class=\"series\" data-name=\"" + name + "\"", "data-values"));
  for (std::string pair; in >> pair;) {
    char* end = nullptr;
    const double x = std::strtod(pair.c_str(), &end);
    // For 0.5,40 the first strtod stops at the comma and the second reads 40. Without a comma y
    // becomes -1, which no count or ratio can equal, so a malformed point fails the comparison.
    // strtod also reads NaN, which is how gaps arrive.
    out.emplace_back(x, *end == ',' ? std::strtod(end + 1, nullptr) : -1.0);
  }
  return out;
}

// Without --threads a fleet takes every core the process may run on (never more threads than
// participants); --threads still decides. The cores are narrowed as taskset would narrow them.
TEST_F(BoardsimCli, FleetThreadsDefaultToTheCoresAllowed) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  struct Case {
    unsigned cores;
    const char* options;
    unsigned threads;
  };
  const Case cases[] = {
      {1, "--nodes 3", 1},
      {2, "--nodes 3", 2},
      {2, "--nodes 3 --threads 3", 3},
      {2, "--nodes 2 --threads 1", 1},
      {2, "--nodes 2 --threads 9", 3},  // the base station and two nodes
  };
  for (const Case& c : cases) {
    if (c.cores > cpus.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (unsigned i = 0; i < c.cores; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const Result r = boardsim(elf() + " --seconds 0.5 --quiet --stats " + c.options);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_EQ(r.exit_code, 0) << c.options << "\n" << r.err;
    const std::string want = " nodes, " + std::to_string(c.threads) + " threads,";
    EXPECT_NE(r.err.find(want), std::string::npos) << c.cores << " cores, " << c.options << "\n" << r.err;
  }
}

// The run plot puts the sensor's input beside each reading, on an axis zoomed to them, and the
// current of each bin from its lowest to its highest beside its mean. A profile that rises and
// falls, read with one decimal: each reading is the input at its conversion, to the decimal.
TEST_F(BoardsimCli, PlotShowsTheSensorInputBesideTheReadingAndEachBinsCurrentRange) {
  const std::string profile = file("ramp.txt", "0 18\n10 26\n20 22\n");
  const Result r = boardsim(elf() + " --seconds 20 --profile " + profile + " --quiet --plot " + path("ramp.svg"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string svg = read_file(path("ramp.svg"));
  const auto input = series_values(svg, "sensor input");
  const auto read = series_values(svg, "temperature read");
  ASSERT_GE(read.size(), 19u) << "a reading a second";
  ASSERT_EQ(input.size(), read.size()) << "an input for each reading";
  const auto ramp = [](double t) { return t < 10 ? 18 + 0.8 * t : std::max(22.0, 26 - 0.4 * (t - 10)); };
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_NEAR(input[i].second, ramp(input[i].first), 1e-3) << "input " << i << " at " << input[i].first << " s";
    EXPECT_LE(input[i].first, read[i].first) << "the conversion comes before the line printed";
    EXPECT_NEAR(read[i].second, input[i].second, 0.1) << "reading " << i;
  }
  const std::string temperature = "<g class=\"panel\" data-title=\"temperature \\(degrees C\\)\"";
  const double y_min = std::stod(attr(svg, temperature, "data-y-min"));
  const double y_max = std::stod(attr(svg, temperature, "data-y-max"));
  EXPECT_LE(y_min, 18.0);
  EXPECT_GT(y_min, 15.0) << "zoomed to the readings, not from 0";
  EXPECT_GE(y_max, 26.0);
  EXPECT_LT(y_max, 29.0);

  // The band: "x,low,high" per bin, the same bins as the mean.
  std::vector<std::array<double, 3>> band;
  std::istringstream in(attr(svg, "<g class=\"series\" data-name=\"min to max per bin\"", "data-values"));
  for (std::string v; in >> v;) {
    std::array<double, 3> b{};
    ASSERT_EQ(std::sscanf(v.c_str(), "%lf,%lf,%lf", &b[0], &b[1], &b[2]), 3) << v;
    band.push_back(b);
  }
  const auto mean = series_values(svg, "mean per bin");
  ASSERT_EQ(band.size(), mean.size());
  ASSERT_GT(band.size(), 100u);
  std::size_t wider = 0;
  for (std::size_t i = 0; i < band.size(); ++i) {
    EXPECT_EQ(band[i][0], mean[i].first) << "bin " << i;
    EXPECT_LE(band[i][1], mean[i].second + 1e-9) << "bin " << i;
    EXPECT_GE(band[i][2], mean[i].second - 1e-9) << "bin " << i;
    wider += band[i][2] - band[i][1] > 1.0;
  }
  // The radio's sends (TX below RX) and the core's wakes are shorter than a bin: only the
  // band shows them.
  EXPECT_GT(wider, band.size() / 2);
}

// A fleet's --stats says how fast it ran and how fast it could run on any number of threads: the
// bound from the longest steps is never below the speed reached.
TEST_F(BoardsimCli, FleetStatsBoundTheSpeed) {
  const Result r = boardsim(elf() + " --nodes 3 --seconds 2 --threads 2 --quiet --stats");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(wall ([0-9.]+) s, ([0-9.]+) simulated s per wall s)")))
      << r.err;
  const double speed = std::stod(m[2]);
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex(
          R"(host time of the steps ([0-9.]+) s, of the longest step of each round ([0-9.]+) s: on any number of threads at most ([0-9.]+) simulated s per wall s)")))
      << r.err;
  const double work = std::stod(m[1]), longest = std::stod(m[2]), bound = std::stod(m[3]);
  EXPECT_GT(longest, 0.0);
  EXPECT_LE(longest, work);
  EXPECT_GE(bound, speed * 0.99);  // printed to two decimals
}

// A fleet's plot shows, interval by interval, the delivery ratio and counts it printed during the
// run, the cumulative ratio ends on the summary's, and its axes span the run and 0..100 %.
TEST_F(BoardsimCli, FleetPlotShowsTheDeliveryRatioTheFleetPrints) {
  // Lossy and crowded into the first 0.2 s of each second: ratios differ from interval to
  // interval, and every other half second nothing is sent.
  const std::string svg_path = path("fleet.svg");
  const Result r = boardsim(elf() +
                            " --nodes 4 --seconds 4 --ratio-every 0.5 --boot-spread 0.2 --loss 0.3 --seed 5 "
                            "--quiet --plot " +
                            svg_path);
  // So crowded an air has nodes flush their receivers while they acknowledge another's packet:
  // guest errors, which make the run's exit status a model error's.
  ASSERT_EQ(r.exit_code, 3) << r.err;
  ASSERT_NE(r.err.find("FLUSH_RX while an acknowledgement is being sent"), std::string::npos) << r.err;
  const std::string svg = read_file(svg_path);
  ASSERT_FALSE(svg.empty());

  struct Interval {
    double from, to;
    unsigned delivered, sent;
  };
  std::vector<Interval> printed;
  const std::regex line(R"(delivery ratio ([0-9.]+)-([0-9.]+) s: (?:[0-9.]+ %|-) \(([0-9]+) of ([0-9]+)\))");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
    printed.push_back(
        {std::stod((*it)[1]), std::stod((*it)[2]), unsigned(std::stoul((*it)[3])), unsigned(std::stoul((*it)[4]))});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(fleet: 4 nodes, ([0-9.]+) simulated s)"))) << r.out;
  const double simulated = std::stod(m[1]);
  const std::regex summary(R"(delivery ratio ([0-9.]+) % \+- [0-9.]+ % of ([0-9]+) packets)");
  ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
  const double overall = std::stod(m[1]);
  const unsigned total_sent = unsigned(std::stoul(m[2]));

  // What the run must show for the comparison to mean anything.
  ASSERT_GE(printed.size(), 6u) << r.out;
  unsigned empty = 0;
  std::vector<double> ratios;
  for (const auto& p : printed) {
    if (p.sent == 0)
      ++empty;
    else
      ratios.push_back(100.0 * p.delivered / p.sent);
  }
  ASSERT_GE(empty, 1u) << r.out;
  ASSERT_GE(ratios.size(), 2u) << r.out;
  ASSERT_NE(*std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end())) << r.out;

  EXPECT_EQ(std::stod(attr(svg, "<svg", "data-x-min")), 0.0);
  EXPECT_NEAR(std::stod(attr(svg, "<svg", "data-x-max")), simulated, 1e-3);
  const std::string ratio_panel = "<g class=\"panel\" data-title=\"delivery ratio \\(%\\)\"";
  // The ratio's axis zooms to the data: from just below the lowest interval to 100 %.
  const double lowest = *std::min_element(ratios.begin(), ratios.end());
  const double y_min = std::stod(attr(svg, ratio_panel, "data-y-min"));
  EXPECT_LT(y_min, lowest);
  EXPECT_GT(y_min, lowest - std::max(1.0, (100 - lowest) * 0.2)) << "the axis starts near the lowest ratio";
  EXPECT_EQ(attr(svg, ratio_panel, "data-y-max"), "100");
  // Sent drawn first and wider than delivered, so it shows where they are equal.
  EXPECT_LT(svg.find("data-name=\"sent\""), svg.find("data-name=\"delivered\""));
  EXPECT_GT(std::stod(attr(svg, "<g class=\"series\" data-name=\"sent\"[\\s\\S]*?<polyline", "stroke-width")),
            std::stod(attr(svg, "<g class=\"series\" data-name=\"delivered\"[\\s\\S]*?<polyline", "stroke-width")));

  // Every interval of the run, the printed ones first; after the last packet they count none.
  const auto per_interval = series_values(svg, "per interval");
  const auto sent = series_values(svg, "sent");
  const auto delivered = series_values(svg, "delivered");
  const auto cumulative = series_values(svg, "cumulative");
  const std::size_t intervals = std::size_t(std::ceil(simulated / 0.5 - 1e-9));
  ASSERT_EQ(per_interval.size(), intervals);
  ASSERT_EQ(sent.size(), intervals);
  ASSERT_EQ(delivered.size(), intervals);
  ASSERT_LE(printed.size(), intervals);
  unsigned sent_so_far = 0, delivered_so_far = 0, plotted_sent = 0;
  std::size_t cumulative_at = 0;
  for (std::size_t i = 0; i < intervals; ++i) {
    const Interval p =
        i < printed.size() ? printed[i] : Interval{0.5 * double(i), std::min(simulated, 0.5 * double(i + 1)), 0, 0};
    EXPECT_NEAR(per_interval[i].first, p.from, 1e-6) << "interval " << i;
    EXPECT_NEAR(sent[i].first, p.from, 1e-6) << "interval " << i;
    EXPECT_EQ(sent[i].second, double(p.sent)) << "interval " << i;
    EXPECT_EQ(delivered[i].second, double(p.delivered)) << "interval " << i;
    if (p.sent == 0)
      EXPECT_TRUE(std::isnan(per_interval[i].second)) << "interval " << i << ": nothing sent, a gap";
    else
      EXPECT_NEAR(per_interval[i].second, 100.0 * p.delivered / p.sent, 1e-3) << "interval " << i;
    sent_so_far += p.sent;
    delivered_so_far += p.delivered;
    plotted_sent += unsigned(sent[i].second);
    if (sent_so_far == 0) continue;
    ASSERT_LT(cumulative_at, cumulative.size());
    EXPECT_NEAR(cumulative[cumulative_at].first, p.to, 1e-6);
    EXPECT_NEAR(cumulative[cumulative_at].second, 100.0 * delivered_so_far / sent_so_far, 1e-3) << "interval " << i;
    ++cumulative_at;
  }
  EXPECT_EQ(cumulative_at, cumulative.size());
  EXPECT_EQ(plotted_sent, total_sent);
  ASSERT_FALSE(cumulative.empty());
  EXPECT_NEAR(cumulative.back().second, overall, 0.005 + 1e-6) << "the summary's ratio, to its two decimals";
}

// What a run shows and what it refuses, as a user gives the options: the exit code and what each
// stream must contain. DIR/ in the arguments is the test's folder (with the fleet files below),
// EXAMPLES/ the project's examples.
struct ShownCase {
  const char* name;
  std::string args;  // after the image
  int code;
  const char* out;  // a regular expression stdout must contain ("": nothing asked)
  const char* err;  // the same for stderr
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class WhatARunShows : public BoardsimCli, public ::testing::WithParamInterface<ShownCase> {
 protected:
  void SetUp() override {
    BoardsimCli::SetUp();
    file("bad.fleet", "node ppm=3\nnode speed=9\n");
    file("noimage.fleet", "node\nnode image=/nonexistent/other.elf\n");
    file("two.fleet", "node boot=0.1 ppm=-2000\nnode boot=0.6 ppm=2000 temperature=30\n");
  }
  std::string expand(std::string args) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR/", (dir_ / "").string()},
                                   {"EXAMPLES/", std::string(SOURCE_DIR) + "/examples/"}})
      for (std::size_t at; (at = args.find(from)) != std::string::npos;) args.replace(at, from.size(), to);
    return args;
  }
};

TEST_P(WhatARunShows, AsAUserSeesIt) {
  const auto& c = GetParam();
  const Result r = boardsim(elf() + " " + expand(c.args));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.code) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out))) << "stdout, expected /" << c.out << "/:\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << "stderr, expected /" << c.err << "/:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatARunShows,
    ::testing::Values(
        // The main job: the console and the base station's reports side by side.
        ShownCase{
            "MainJobShowsConsoleAndBaseStation", "--seconds 2.5", 0,
            R"(nRF24 Init is OK!\nApplication has started!\nTemperature:  \*    23\.4\* degres\n +\[ +0\.0[0-9]+ s\] base station: 8 bytes "    23\.4" 20 20 20 20 32 33 2E 34\nData sent!\n)",
            ""},
        ShownCase{"NoBaseStationAndConstantCounts", "--seconds 1.1 --no-base-station --counts 4095", 0,
                  R"(Temperature:  \*   330\.2\* degres\nThere was something wrong!\nData sent!\n)", ""},
        ShownCase{"TimestampsAndStats", "--seconds 1.1 --timestamps --stats", 0,
                  R"(\[ +0\.00[0-9]+ s\] Application has started!\n)",
                  R"(stats: simulated 1\.1[0-9]* s, [0-9]+ instructions)"},
        ShownCase{"RefusesABadBaseStationSend", "--base-send no-colon-here", 2, "", "--base-send expects SECONDS:TEXT"},
        ShownCase{"ExampleSensorProfile", "--seconds 5.1 --profile EXAMPLES/warmup.profile", 0,
                  R"(Temperature:  \*    18\.0\* degres\n(?:[\s\S]*\n)?Temperature:  \*    18\.5\* degres\n)", ""},
        ShownCase{"RefusesAnUnknownReportCategory", "--report guest,warnings", 2, "",
                  "--report: unknown category 'warnings'"},
        // The energy options: a report with the battery's life, and bad input refused.
        ShownCase{
            "EnergyReportsAverageCurrentSharesAndBatteryLife", "--seconds 2.1 --quiet --energy --battery-mah 225", 0,
            "",
            R"(energy: 2\.100000 s simulated at 3\.0 V: [\s\S]*average [0-9.]+ mA\n[\s\S]*loop pass [\s\S]*\n[\s\S]*energy: radio +RX 2 Mbps [\s\S]*energy: shares: MCU [0-9.]+%, radio [0-9.]+%, sensor [0-9.]+%\nenergy: battery 225 mAh [\s\S]*capacity from --battery-mah[\s\S]*self-discharge)"},
        ShownCase{"BatteryCapacityMustBePositive", "--seconds 0.1 --energy --battery-mah 0", 2, "",
                  "--battery-mah: '0' is out of range \\(above 0, up to 1000000000 mAh\\)"},
        ShownCase{"EnergyJsonUnwritableIsAnError", "--seconds 0.1 --quiet --energy-json /nonexistent-dir/e.json", 2, "",
                  "--energy-json: cannot write /nonexistent-dir/e.json: No such file or directory\n"},
        // The live options belong to the plain run loop, not to the scenario runner's.
        ShownCase{"LiveOptionsAreRefusedWithChecks", "--console-pty --expect-text Data", 2, "",
                  "--console-pty and --realtime are for a plain run"},
        ShownCase{"RealtimeIsRefusedWithAScenario", "--realtime=2 --fail-text x", 2, "",
                  "--console-pty and --realtime are for a plain run"},
        // The debugger serves the one-line checks' run too; with nobody attached it runs as without.
        ShownCase{"TheDebuggerServesTheOneLineChecks", "--gdb 0 --seconds 3 --expect-text 'Data sent!'", 0, "",
                  R"(gdb: listening on 127\.0\.0\.1:\d+\n[\s\S]*passed \(1 of 1 passed\))"},
        // A fleet: bad input with exit code and message, one node's console, the ratio and the table.
        ShownCase{"FleetRefusesABadFleetFile", "--fleet DIR/bad.fleet", 2, "",
                  "fleet file line 2: unknown key 'speed'"},
        ShownCase{"FleetNamesTheNodeWhoseImageIsMissing", "--fleet DIR/noimage.fleet", 2, "",
                  R"(node 1: [\s\S]*/nonexistent/other\.elf)"},
        ShownCase{"FleetRefusesNodesThatDisagreeWithTheFile", "--nodes 3 --fleet DIR/two.fleet", 2, "",
                  R"(--nodes 3 but the fleet file has 2 node\(s\))"},
        ShownCase{"FleetRefusesFleetOptionsOnOneNode", "--nodes 1 --threads 2", 2, "", "--threads is for a fleet"},
        ShownCase{"FleetRefusesAnUnwritableJson", "--nodes 2 --seconds 0.1 --fleet-json /nonexistent-dir/f.json", 2, "",
                  "cannot write /nonexistent-dir/f.json"},
        ShownCase{"FleetRefusesAnUnwritablePlot", "--nodes 2 --seconds 0.1 --plot /nonexistent-dir/f.svg", 2, "",
                  "cannot write /nonexistent-dir/f.svg"},
        ShownCase{
            "FleetShowsOneConsoleTheRatioAndTheTable", "--fleet DIR/two.fleet --seconds 2.5 --console 1", 0,
            R"(\[node 1\] Temperature:  \*    30\.0\* degres\n[\s\S]*delivery ratio 0\.000-2\.500 s: 100\.0 % \(5 of 5\)[\s\S]*\n +1 +2000 +0\.600000 +2 [\s\S]*\n +total [\s\S]*pure ALOHA)",
            "base station received 5 packet"}),
    [](const auto& info) { return std::string(info.param.name); });

// Through one pipe, as a terminal shows stdout and stderr: a model's report that comes in the
// middle of a console line (the fault starts at 6 ms, while "Temperature ..." is being printed) waits
// for the line's end, and every line is whole. Every stamp is in seconds, the base station's
// send is shown.
TEST_F(BoardsimCli, ReportsComeBetweenConsoleLinesNeverWithinOne) {
  for (const char* raw : {"", " --raw"}) {
    const Result r = cli_test::run_program(
        {"/bin/sh", "-c",
         std::string(BOARDSIM) + " " + elf() +
             " --seconds 1.6 --timestamps --fault no-ack@0.006s+1s --base-send 1.5:hello" + raw + " 2>&1"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string stamp = R"(\[ +[0-9]+\.[0-9]{6} s\] )";
    const std::regex whole_line("\r?(" + stamp +
                                ")?(nRF24 Init is OK!|Application has started!|Temperature:  \\*    23\\.4\\* degres|"
                                "There was something wrong!|Data sent!)?\r?|" +
                                stamp + "info: .*| *" + stamp + "base station: .*|boardsim: .*");
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_match(line, whole_line)) << "a line cut or mixed (" << raw << "): '" << line << "'";
      lines.push_back(line);
    }
    const auto at = [&](const std::string& part) {
      return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    const auto fault = at("info: board (pc");
    ASSERT_NE(fault, lines.end()) << r.out;
    EXPECT_NE(fault->find("[    0.006000 s] info: board"), std::string::npos) << *fault;
    ASSERT_NE(fault, lines.begin());
    EXPECT_NE(std::prev(fault)->find("Temperature:  *    23.4* degres"), std::string::npos)
        << "the report waits for the line under way at 6 ms";
    EXPECT_NE(at("base station: sent 5 bytes \"hello\" 68 65 6C 6C 6F, acknowledged"), lines.end()) << r.out;
  }
}

// --nodes 1 is the single-node run, byte for byte.
TEST_F(BoardsimCli, FleetOfOneNodeIsTheSingleNodeRun) {
  const Result lone = boardsim(elf() + " -s 2.2 -t");
  const Result one = boardsim(elf() + " --nodes 1 -s 2.2 -t");
  ASSERT_EQ(lone.exit_code, 0) << lone.err;
  EXPECT_EQ(one.exit_code, lone.exit_code);
  EXPECT_EQ(one.out, lone.out);
  EXPECT_EQ(one.err, lone.err);
  EXPECT_NE(lone.out.find("Data sent!"), std::string::npos) << lone.out;
}

// --trace-mmio names each access by its own instruction and time: the set-up of SPI1 stores
// CR1, CR2 and CRCPR from three instructions of one block, each line its own PC, the time
// apart by the instructions between them (12.5 ns each at 80 MHz under instruction timing; under
// cycle timing each store also waits for the APB bridge). The set-up comes 0.85 ms after reset
// under instruction timing, 1.17 ms under cycle timing (the boot at 4 MHz takes its real cycles).
TEST_F(BoardsimCli, TraceMmioGivesEachStoreItsOwnPcAndTime) {
  for (const char* timing : {"instructions", "cycles"}) {
    SCOPED_TRACE(timing);
    const Result r = boardsim(elf() + " --seconds 0.002 --quiet --trace-mmio SPI1 --timing " + timing);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::regex line(
        R"(\[ *([0-9.]+) s\] pc 0x([0-9a-f]{8}) SPI1 +\+0x0(00|04|10) \(0x400130..\) W4 0x([0-9a-f]{8}))");
    std::vector<std::tuple<double, unsigned long, std::string>> stores;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
      stores.emplace_back(std::stod((*it)[1]), std::stoul((*it)[2], nullptr, 16), (*it)[3]);
    // The three stores of the configuration: CR1 with SPE still off, then CR2 and CRCPR.
    const auto cr2 = std::find_if(stores.begin(), stores.end(), [](const auto& s) { return std::get<2>(s) == "04"; });
    ASSERT_TRUE(cr2 != stores.end() && cr2 != stores.begin() && cr2 + 1 != stores.end()) << r.err;
    const auto& [t1, pc1, o1] = *(cr2 - 1);
    const auto& [t2, pc2, o2] = *cr2;
    const auto& [t3, pc3, o3] = *(cr2 + 1);
    EXPECT_EQ(o1, "00");
    EXPECT_EQ(o3, "10");
    EXPECT_LT(pc1, pc2);
    EXPECT_LT(pc2, pc3);
    EXPECT_LT(pc3 - pc1, 16u) << "one block";
    EXPECT_LT(t1, t2);
    EXPECT_LT(t2, t3);
    EXPECT_LT(t3 - t1, 0.0001) << "instructions apart, not a block";
  }
}

// A program that prints through semihosting and exits with its own status (7): its output on
// stdout, what is typed read from stdin, the status the exit code. Without --semihosting its
// first BKPT is a fault, as on a core without a debugger.
TEST_F(BoardsimCli, SemihostingPrintsReadsAndExitsWithTheProgramsStatus) {
  const std::string typed = file("typed.txt", "hello there\n");
  cli_test::RunSetup setup;
  setup.stdin_path = typed;
  const Result r =
      cli_test::run_boardsim({SEMIHOSTING_ELF, "--semihosting", "--quiet", "--json", path("run.json")}, setup);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out.rfind("semihosting: hello\nwritec\na line through SYS_WRITE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("typed: hello there\nnot read: 20\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("still running"), std::string::npos);
  EXPECT_NE(r.err.find("the firmware exited with status 7 (semihosting)"), std::string::npos) << r.err;
  EXPECT_NE(read_file(path("run.json")).find("\"exit_code\": 7"), std::string::npos);

  const Result plain = cli_test::run_boardsim({SEMIHOSTING_ELF, "--seconds", "0.1"});
  EXPECT_EQ(plain.exit_code, 3) << plain.err;
  EXPECT_NE(plain.err.find("breakpoint at pc 0x"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.out.find("semihosting: hello"), std::string::npos);
}

// A check of a JSON file by Debian's Python: `script` gets the path as its first argument.
Result python_check(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return cli_test::run_program(argv);
}

TEST_F(BoardsimCli, FleetWritesTheFleetObject) {
  const std::string fleet = file("two.fleet", "node boot=0.1 ppm=-2000\nnode boot=0.6 ppm=2000 temperature=30\n");
  const Result r = boardsim(elf() + " --fleet " + fleet + " --seconds 2.5 --fleet-json " + path("two.json"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Result check = python_check(
      {"-c",
       "import json,sys; f=json.load(open(sys.argv[1]))['fleet']; n=f['per_node']; assert f['nodes']==2 and "
       "len(n)==2 and f['total']['sent']==5 and f['total']['delivered']==5 and n[1]['clock_error_ppm']==2000 and "
       "n[1]['degrees']==30 and n[0]['boot_s']==0.1, f",
       path("two.json")});
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

// Texts from a scenario file (and the console) reach the terminal, the JSON and the JUnit file:
// each keeps to what its sink can carry whatever bytes they hold. A step name cannot print a
// line of its own, move the cursor or be cut at a NUL; bytes that are not UTF-8 do not make the
// files invalid.
TEST_F(BoardsimCli, ScenarioTextsAreEscapedForEachSink) {
  const std::string s = file("hostile.yaml",
                             "name: \"c\\e[2K \xff\"\nversion: 1\nsteps:\n"
                             "  - name: \"x\\r\\nboardsim: scenario \\\"c\\\": passed\\e[31m\\0cut \xc3\"\n"
                             "    wait-serial: {text: \"never \xff\", timeout: 50ms}\n");
  const Result r = boardsim(elf() + " --scenario " + s + " --json " + path("h.json") + " --junit " + path("h.xml"));
  EXPECT_EQ(r.exit_code, 42) << r.err;
  for (char c : r.err)
    ASSERT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F))
        << "a control character on the terminal: " << int(c) << "\n"
        << r.err;
  EXPECT_EQ(("\n" + r.err).find("\nboardsim: scenario \"c\": passed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(s + ":4: x\\r\\nboardsim: scenario \"c\": passed\\x1b[31m\\x00cut \\xc3: wait-serial "
                           "\"never \\xff\": timed out"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("boardsim: scenario \"c\\x1b[2K \\xff\": timed out (0 of 1 passed)"), std::string::npos)
      << r.err;
  const Result check = python_check(
      {"-c",
       "import json, sys, xml.etree.ElementTree as et\n"
       "j = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "assert j['name'] == 'c\\x1b[2K \\ufffd', j['name']\n"
       "step = j['steps'][0]['name']\n"
       "assert step.startswith('x\\r\\nboardsim: scenario \"c\": passed\\x1b[31m\\x00cut \\ufffd: wait-serial'), step\n"
       "x = et.parse(sys.argv[2]).getroot()\n"
       "names = [c.get('name') for c in x.iter('testcase')]\n"
       "assert names[0].startswith('01 x? boardsim: scenario \"c\": passed?[31m?cut \\ufffd'), names\n",
       path("h.json"), path("h.xml")});
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST_F(BoardsimCli, EnergyJsonIsOneObjectThatAddsUp) {
  const Result r = boardsim(elf() + " --seconds 3.1 --quiet --energy-json " + path("energy.json"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Result check =
      python_check({std::string(SOURCE_DIR) + "/tests/system/check_energy_json.py", path("energy.json"), "3"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("energy json ok"), std::string::npos) << check.out;
}

// The same run with the idle fast-forward and without it (plain stepping, the reference): what a
// user or CI sees is the same, stdout, stderr, the JSON summary (step times included) and the
// console bytes; with `energy`, the energy JSON and the SVG plot too. Scenarios end their waits
// the moment they match, which must still be the same moment; delays are slept through tick by
// tick and cut by the radio's interrupt.
struct BothWaysCase {
  const char* name;
  std::string args;  // after the image; EXAMPLES/ the project's examples
  bool energy;
};

void PrintTo(const BothWaysCase& c, std::ostream* os) { *os << c.name; }

class SameBothWays : public BoardsimCli, public ::testing::WithParamInterface<BothWaysCase> {};

TEST_P(SameBothWays, WithAndWithoutTheFastForward) {
  const auto& c = GetParam();
  std::string args = c.args;
  if (const auto at = args.find("EXAMPLES/"); at != std::string::npos)
    args.replace(at, 9, std::string(SOURCE_DIR) + "/examples/");
  std::vector<std::string> files{"json", "log"};
  if (c.energy) files.insert(files.end(), {"energy", "svg"});
  const auto run_way = [&](const std::string& way, const std::string& extra) {
    std::string line =
        elf() + " " + args + " --timestamps --json " + path(way + ".json") + " --serial-log-file " + path(way + ".log");
    if (c.energy) line += " --energy-json " + path(way + ".energy") + " --plot " + path(way + ".svg");
    return boardsim(line + extra);
  };
  const Result ff = run_way("ff", "");
  const Result plain = run_way("plain", " --no-fast-forward");
  EXPECT_FALSE(ff.timed_out || plain.timed_out);
  EXPECT_EQ(ff.exit_code, plain.exit_code) << "with fast-forward:\n" << ff.err << "without:\n" << plain.err;
  EXPECT_EQ(ff.out, plain.out);
  EXPECT_EQ(ff.err, plain.err);
  EXPECT_FALSE((ff.out + ff.err).empty()) << "nothing printed";
  for (const auto& f : files) {
    const std::string a = read_file(path("ff." + f)), b = read_file(path("plain." + f));
    EXPECT_FALSE(a.empty()) << "no ." << f << " output written";
    EXPECT_EQ(a, b) << "the ." << f << " output differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameBothWays,
    ::testing::Values(BothWaysCase{"ScenarioNoAck", "--scenario EXAMPLES/scenarios/no-ack.yaml --quiet", false},
                      BothWaysCase{"ScenarioIrqLost", "--scenario EXAMPLES/scenarios/irq-lost.yaml --quiet", false},
                      BothWaysCase{"ScenarioAirLoss", "--scenario EXAMPLES/scenarios/air-loss.yaml --quiet", false},
                      BothWaysCase{"ScenarioAdcNoEoc", "--scenario EXAMPLES/scenarios/adc-no-eoc.yaml --quiet", false},
                      BothWaysCase{"LongDelays", "--seconds 12 --energy", true},
                      BothWaysCase{"DelayCutByBaseSends",
                                   "--seconds 6 --energy --base-send 2.5004:hello --base-send 3.75:x", true},
                      // Cycle timing counts the skipped passes and wakes from their instructions.
                      BothWaysCase{"CyclesLongDelays", "--seconds 12 --energy --timing cycles", true},
                      BothWaysCase{"CyclesScenarioNoAck",
                                   "--scenario EXAMPLES/scenarios/no-ack.yaml --quiet --timing cycles", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
