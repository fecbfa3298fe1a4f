// boardsim as CI runs it: exit codes, the one-line checks, scenario files, result files and
// write errors. Each case runs the program on the real image.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The code stays at -1 when the program could not be started, a value no case expects, so such a
// run cannot pass for a success.
struct Result {
  int code = -1;
  std::string out;  // stdout and stderr together
};

// The command goes through the shell, so arguments with spaces need shell quotes, as the single
// quotes in the ExitCodes table show. Both output streams are joined, which lets one search cover
// results and error messages.
Result boardsim(const std::string& args) {
  const std::string cmd = std::string(BOARDSIM) + " " + args + " 2>&1";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // The output is read to its end before pclose waits for the program, since a program facing a
  // full pipe would block. The count n is passed on because the buffer is not terminated by a
  // zero.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  // The wait status holds an exit code only after a normal exit; anything else is turned into -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A file that cannot be opened gives an empty string, not an error, so callers should look for
// something that must be there before they check that something is absent. Binary mode keeps the
// \r\n of the serial log as written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a folder of its own and removes it afterwards. The process id in the folder's
// name keeps test programs running side by side out of each other's files.
class BoardsimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("boardsim_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name of a parameterised test contains a slash, as in AsDocumented/UnknownOption, so the
    // path can be nested and create_directories is needed to make both levels.
    std::filesystem::create_directories(dir_);
  }
  // This also runs after a failed ASSERT, so the files are gone by the time a failure is read.
  // That is why the tests print the contents of the files into their messages.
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

// Dots and parentheses in output must be escaped to stand for themselves, since the field is a
// regular expression and is searched for anywhere in the output.
struct ExitCase {
  const char* name;
  std::string args;  // after the firmware image
  int code;
  const char* output;  // a regular expression the output must contain
};

// BoardsimCli already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ExitCodes : public BoardsimCli, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, AsDocumented) {
  const auto& c = GetParam();
  const Result r = boardsim(elf() + " " + c.args);
  EXPECT_EQ(r.code, c.code) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(c.output))) << r.out;
}

// The table fixes the exit codes: 0 for a pass, 1 for a failed check, 2 for bad arguments or a
// file that cannot be written, 42 for a timeout unless another code is chosen. 300 is refused as
// it does not fit an 8-bit exit status. /dev/full can be opened but fails on writing, so those
// cases reach the write errors, not the open errors. The firmware sends about once a second from
// the start: 1.1 s holds two packets, and with the base station off until 1.5 s a run of 2.5 s
// delivers only the third.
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
        ExitCase{"MissingScenarioFile", "--scenario /nonexistent/s.yaml", 2, "/nonexistent/s.yaml: cannot read"},
        ExitCase{"WritesToAFullDisk", "--seconds 0.1 --json /dev/full", 2, "cannot write /dev/full"},
        ExitCase{"JunitToAFullDisk", "--seconds 0.1 --junit /dev/full", 2, "cannot write /dev/full"},
        ExitCase{"SerialLogToAFullDisk", "--seconds 0.1 --serial-log-file /dev/full", 2, "write error on /dev/full"},
        ExitCase{"SpiLogToAFullDisk", "--seconds 0.1 --spi-log /dev/full", 2, "write error on /dev/full"},
        ExitCase{"AirLogToAFullDisk", "--seconds 0.1 --air-log /dev/full", 2, "write error on /dev/full"},
        ExitCase{"WaveformToAFullDisk", "--seconds 0.1 --vcd /dev/full", 2, "write error on VCD file /dev/full"},
        ExitCase{"WaveformInAMissingFolder", "--seconds 0.1 --vcd /nonexistent/run.vcd", 2,
                 "cannot write VCD file /nonexistent/run.vcd"},
        // The base station is off the air for the first two passes.
        ExitCase{"FaultFromTheCommandLine", "--seconds 2.5 --quiet --fault base-station-off@0s+1500ms", 0,
                 "base station received 1 packet"}),
    [](const auto& info) { return std::string(info.param.name); });

// No check is requested here, so the code 3 comes from the model error alone.
TEST_F(BoardsimCli, ModelErrorInAPlainRunIsExit3) {
  const Result r = boardsim(std::string(FAULT_ELF) + " --seconds 0.5");
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.out.find("a model reported an error"), std::string::npos) << r.out;
}

TEST_F(BoardsimCli, ABadScenarioRunsNothing) {
  const std::string s = file("bad.yaml", "name: bad\nversion: 1\nsteps:\n  - delay: 1s\n  - wait-serial: {text: a, timeout: 3}\n");
  const Result r = boardsim(elf() + " --scenario " + s);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find(s + ":5: wait-serial: timeout: bad duration '3': a unit is required"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nRF24"), std::string::npos) << "the image ran: " << r.out;
}

// The second wait-packet can only be met by a packet built after the sensor changed, which ties
// the control, the firmware and the radio link together. Two packets from the node and one from
// the base station are then what the JSON must count.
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
  // A failed run may leave no result files, so the test stops here and shows the program's output
  // instead of confusing misses in empty strings.
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string xml = read_file(path("r.xml"));
  // Each of the eight steps is one test case, and the suite takes the scenario's name. Case names
  // carry the step's number from 01, so set-control, the third step, is 03.
  EXPECT_NE(xml.find("<testsuite name=\"link and sensor\" tests=\"8\" failures=\"0\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"03 set-control temperature 30.50\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
  const std::string json = read_file(path("r.json"));
  EXPECT_NE(json.find("\"result\": \"passed\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"packets\": {\"node_sent\": 2, \"base_received\": 2, \"base_sent\": 1}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"console_lines\": 6,"), std::string::npos) << json;
  const std::string log = read_file(path("serial.log"));
  // The log must begin with the start-up lines, not merely contain them, and the line ends must be
  // the \r\n the firmware sent.
  EXPECT_EQ(log.rfind("nRF24 Init is OK!\r\nApplication has started!\r\n", 0), 0u) << log;
  EXPECT_NE(log.find("Temperature:  *    30.5* degres"), std::string::npos) << log;
}

// A wait matches only what arrives after it starts; the failure names what it waited for, what
// it saw last and when.
TEST_F(BoardsimCli, AWaitDoesNotMatchWhatCameBefore) {
  // The awaited line is printed during start-up, before the first delay is over. The wait
  // therefore starts at 0.1 s, finds nothing new, and ends 500 ms later at 0.6 s.
  const std::string s = file("late.yaml", R"(name: late
version: 1
steps:
  - delay: 100ms
  - wait-serial: {text: "Application has started!", timeout: 500ms}
  - delay: 1s
)");
  const Result r = boardsim(elf() + " --scenario " + s + " --junit " + path("r.xml"));
  EXPECT_EQ(r.code, 42) << r.out;
  // The last time is matched only up to 0.00, which leaves its further digits open but still puts
  // the line in the first 10 ms.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(s + ":5: wait-serial \"Application has started!\": timed out: "
                                                      "waited for console text \"Application has started!\" from "
                                                      "0\\.100000 s: timed out after 500 ms at 0\\.600000 s; saw last "
                                                      "the line \"Data sent!\" at 0\\.00")))
      << r.out;
  const std::string xml = read_file(path("r.xml"));
  // The step after the failed one is not run but is still counted: three tests, one failed, one
  // skipped.
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" skipped=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped"), std::string::npos) << xml;
}

// A check that is wrong at once gives 1, while a wait that runs out gives 42, so CI can tell the
// two apart. Waiting for the console text first fixes the moment at which the pin is read.
TEST_F(BoardsimCli, AFailedExpectationIsExit1) {
  const std::string s = file("pin.yaml", R"(name: pin
version: 1
steps:
  - wait-serial: "Data sent!"
  - expect-pin: {pin: PA8, value: 0}
)");
  const Result r = boardsim(elf() + " --scenario " + s);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find(":5: expect-pin PA8 = 0: failed: PA8 is 1 at 0.00"), std::string::npos) << r.out;
}

// The lines come a little over 1000 ms apart, above the 900 ms limit. The window of 2500 ms is
// long enough to hold two of them, which a period needs. The pattern accepts 1000 to 1009 ms, so a
// small change in timing does not break the test.
TEST_F(BoardsimCli, PeriodOutOfBoundsFails) {
  const std::string s = file("period.yaml", R"(name: period
version: 1
steps:
  - expect-period: {lines: "Temperature", min: 500ms, max: 900ms, over: 2500ms}
)");
  const Result r = boardsim(elf() + " --scenario " + s);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("lines with \"Temperature\" 100[0-9]\\.[0-9]+ ms apart")))
      << r.out;
}

// A scenario's board options replace the command line's.
TEST_F(BoardsimCli, ScenarioBoardOptionsApply) {
  // The command line asks for 20 degrees, but the 4095 counts of the board map must win, which
  // shows as 330.2 on the console. With the radio absent the firmware reports a failed start, and
  // with no base station its summary must not appear.
  const std::string s = file("board.yaml", R"(name: board
version: 1
board: {counts: 4095, base-station: false, radio: absent-ones}
steps:
  - wait-serial: {text: "nRF24 Init fucked UP!", timeout: 100ms}
  - wait-serial: {text: "Temperature:  *   330.2* degres", timeout: 100ms}
)");
  const Result r = boardsim(elf() + " --temperature 20 --scenario " + s);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("base station received"), std::string::npos) << "a base station was there: " << r.out;
}

// --seconds bounds a scenario: a step still under way then times out.
TEST_F(BoardsimCli, TheRunsLimitEndsAScenario) {
  // The delay needs 5 s and the run ends after 1 s, so the step is unfinished and the exit code is
  // 42, the same as for a wait that ran out.
  const std::string s = file("long.yaml", "name: long\nversion: 1\nsteps:\n  - delay: 5s\n");
  const Result r = boardsim(elf() + " --scenario " + s + " --seconds 1 --quiet");
  EXPECT_EQ(r.code, 42) << r.out;
  EXPECT_NE(r.out.find("the run's limit reached after 1 s of 5 s"), std::string::npos) << r.out;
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

// A fleet's --stats says how fast it ran and how fast it could run on any number of threads: the
// bound from the longest steps is never below the speed reached.
TEST_F(BoardsimCli, FleetStatsBoundTheSpeed) {
  // Both figures are taken from the printed text, so a change in the wording of these lines must
  // be made here too.
  const Result r = boardsim(elf() + " --nodes 3 --seconds 2 --threads 2 --quiet --stats");
  ASSERT_EQ(r.code, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(wall ([0-9.]+) s, ([0-9.]+) simulated s per wall s)"))) << r.out;
  const double speed = std::stod(m[2]);
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(R"(host time of the steps ([0-9.]+) s, of the longest step of each round ([0-9.]+) s: on any number of threads at most ([0-9.]+) simulated s per wall s)")))
      << r.out;
  // The match m is reused, so speed had to be copied out before the second search. The longest
  // steps, one from each round, are part of the sum of all steps and cannot exceed it.
  const double work = std::stod(m[1]), longest = std::stod(m[2]), bound = std::stod(m[3]);
  EXPECT_GT(longest, 0.0);
  EXPECT_LE(longest, work);
  // Rounding can push the printed bound just under the printed speed, so one percent is allowed: a
  // speed of 10.00 accepts a bound down to 9.90.
  EXPECT_GE(bound, speed * 0.99);  // printed to two decimals
}

// A fleet's plot shows, interval by interval, the delivery ratio and counts it printed during the
// run, the cumulative ratio ends on the summary's, and its axes span the run and 0..100 %.
TEST_F(BoardsimCli, FleetPlotShowsTheDeliveryRatioTheFleetPrints) {
  // Lossy and crowded into the first 0.2 s of each second: ratios differ from interval to
  // interval, and every other half second nothing is sent.
  const std::string svg_path = path("fleet.svg");
  // The fixed seed makes the losses repeatable, so the conditions asserted below hold from run to
  // run. An interval of 0.5 s against a boot spread of 0.2 s is what leaves alternate intervals
  // empty.
  const Result r = boardsim(elf() + " --nodes 4 --seconds 4 --ratio-every 0.5 --boot-spread 0.2 --loss 0.3 --seed 5 "
                                    "--quiet --plot " + svg_path);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string svg = read_file(svg_path);
  ASSERT_FALSE(svg.empty());

  struct Interval {
    double from, to;
    unsigned delivered, sent;
  };
  std::vector<Interval> printed;
  // The ratio is in a group that does not capture, so groups 1 to 4 are the start, the end, the
  // delivered and the sent count. The ratio is printed as a dash when nothing was sent, and it is
  // worked out again from the counts below.
  const std::regex line(R"(delivery ratio ([0-9.]+)-([0-9.]+) s: (?:[0-9.]+ %|-) \(([0-9]+) of ([0-9]+)\))");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
    printed.push_back({std::stod((*it)[1]), std::stod((*it)[2]), unsigned(std::stoul((*it)[3])),
                       unsigned(std::stoul((*it)[4]))});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(fleet: 4 nodes, ([0-9.]+) simulated s)"))) << r.out;
  // The length is read from the summary, not assumed to be the 4 s asked for, and the expected
  // axis and the number of intervals follow from it.
  const double simulated = std::stod(m[1]);
  const std::regex summary(R"(delivery ratio ([0-9.]+) % \+- [0-9.]+ % of ([0-9]+) packets)");
  ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
  const double overall = std::stod(m[1]);
  const unsigned total_sent = unsigned(std::stoul(m[2]));

  // What the run must show for the comparison to mean anything.
  ASSERT_GE(printed.size(), 6u) << r.out;
  // Without an empty interval the gaps would go untested, and if all ratios were equal a plot that
  // drew one constant value would pass.
  unsigned empty = 0;
  std::vector<double> ratios;
  for (const auto& p : printed) {
    if (p.sent == 0) ++empty;
    else ratios.push_back(100.0 * p.delivered / p.sent);
  }
  ASSERT_GE(empty, 1u) << r.out;
  ASSERT_GE(ratios.size(), 2u) << r.out;
  ASSERT_NE(*std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end())) << r.out;

  EXPECT_EQ(std::stod(attr(svg, "<svg", "data-x-min")), 0.0);
  EXPECT_NEAR(std::stod(attr(svg, "<svg", "data-x-max")), simulated, 1e-3);
  // The title's parentheses are escaped because attr reads this string as a regular expression.
  const std::string ratio_panel = "<g class=\"panel\" data-title=\"delivery ratio \\(%\\)\"";
  EXPECT_EQ(attr(svg, ratio_panel, "data-y-min"), "0");
  EXPECT_EQ(attr(svg, ratio_panel, "data-y-max"), "100");

  // Every interval of the run, the printed ones first; after the last packet they count none.
  const auto per_interval = series_values(svg, "per interval");
  const auto sent = series_values(svg, "sent");
  const auto delivered = series_values(svg, "delivered");
  const auto cumulative = series_values(svg, "cumulative");
  // A last, shorter interval counts as one: 4.1 s gives 8.2 and so 9 intervals. The small
  // subtraction keeps a rounding error in an exact 8 from giving 9.
  const std::size_t intervals = std::size_t(std::ceil(simulated / 0.5 - 1e-9));
  ASSERT_EQ(per_interval.size(), intervals);
  ASSERT_EQ(sent.size(), intervals);
  ASSERT_EQ(delivered.size(), intervals);
  ASSERT_LE(printed.size(), intervals);
  unsigned sent_so_far = 0, delivered_so_far = 0, plotted_sent = 0;
  std::size_t cumulative_at = 0;
  for (std::size_t i = 0; i < intervals; ++i) {
    // Intervals after the last printed one are made up with zero counts, the last cut off at the
    // end of the run: for i = 7 it goes from 3.5 s to 4 s or to the run's end, whichever is
    // earlier.
    const Interval p = i < printed.size() ? printed[i]
                                          : Interval{0.5 * double(i), std::min(simulated, 0.5 * double(i + 1)), 0, 0};
    EXPECT_NEAR(per_interval[i].first, p.from, 1e-6) << "interval " << i;
    EXPECT_NEAR(sent[i].first, p.from, 1e-6) << "interval " << i;
    // Counts are whole numbers that a double holds exactly, so these need no tolerance.
    EXPECT_EQ(sent[i].second, double(p.sent)) << "interval " << i;
    EXPECT_EQ(delivered[i].second, double(p.delivered)) << "interval " << i;
    // A gap is NaN, which compares unequal to everything, itself included, so it has to be tested
    // with isnan.
    if (p.sent == 0)
      EXPECT_TRUE(std::isnan(per_interval[i].second)) << "interval " << i << ": nothing sent, a gap";
    else
      EXPECT_NEAR(per_interval[i].second, 100.0 * p.delivered / p.sent, 1e-3) << "interval " << i;
    sent_so_far += p.sent;
    delivered_so_far += p.delivered;
    plotted_sent += unsigned(sent[i].second);
    // The cumulative series has no point until something has been sent, as the ratio would divide
    // by zero. That is why it has its own index, cumulative_at, beside i.
    if (sent_so_far == 0) continue;
    ASSERT_LT(cumulative_at, cumulative.size());
    // Cumulative points stand at the end of their interval, while the other series are placed at
    // its start.
    EXPECT_NEAR(cumulative[cumulative_at].first, p.to, 1e-6);
    // The ratio is taken over all packets so far, not as a mean of the intervals: 3 of 4 followed
    // by 1 of 2 gives 4 of 6, or 66.7 %, where the mean would be 62.5 %.
    EXPECT_NEAR(cumulative[cumulative_at].second, 100.0 * delivered_so_far / sent_so_far, 1e-3) << "interval " << i;
    ++cumulative_at;
  }
  // The loop may stop short of the end of the series, so this catches surplus points.
  EXPECT_EQ(cumulative_at, cumulative.size());
  // Ties the plotted counts to the summary's total, so a packet missing from both the printed
  // intervals and the plot is still noticed.
  EXPECT_EQ(plotted_sent, total_sent);
  ASSERT_FALSE(cumulative.empty());
  // Rounding to two decimals moves a value by at most 0.005; the extra 1e-6 covers the limited
  // precision of the numbers in the plot.
  EXPECT_NEAR(cumulative.back().second, overall, 0.005 + 1e-6) << "the summary's ratio, to its two decimals";
}

}  // namespace
