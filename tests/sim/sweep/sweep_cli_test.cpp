// boardsim-sweep on the real image as a user runs it: the same table from the local engine with
// any number of jobs and from GNU parallel, each run's exact command line, failed runs, a sweep
// killed and resumed, and the command line's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "case_name.h"
#include "run_boardsim.h"

// POSIX leaves this declaration to the program. start_sweep passes it on, so the child gets the
// test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using cli_test::read_file;
using cli_test::run_program;

// Empties the folder before use. Results left by an earlier run would make boardsim-sweep refuse
// the output folder, as the OutHoldsASweep case shows. Two tests that use the same name would
// delete each other's files.
std::string temp_dir(const std::string& name) {
  const std::string d = ::testing::TempDir() + "/sweep_cli_" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string write_sweep(const std::string& dir, const std::string& body) {
  const std::string path = dir + "/sweep.yaml";
  std::ofstream(path) << "name: t\nimage: " << FIRMWARE_ELF << "\n" << body;
  return path;
}

// Runs the sweep to its end and returns its exit code and output. The arguments are a copy, so
// putting the program in front does not change the caller's list. The limit of 120 seconds is
// there for a sweep that hangs.
cli_test::Result sweep(std::vector<std::string> args) {
  args.insert(args.begin(), BOARDSIM_SWEEP);
  cli_test::RunSetup setup;
  setup.limit = std::chrono::seconds(120);
  return run_program(args, setup);
}

// A table as the comparison across engines sees it: results.csv without its last column (the wall
// time), results.json without wall times, and summary.csv.
std::string table_of(const std::string& out) {
  std::string csv;
  std::istringstream in(read_file(out + "/results.csv"));
  // Cuts each line at its last comma, which works only while the wall time is the last column.
  // getline drops the newline, so it is added back.
  for (std::string line; std::getline(in, line);) csv += line.substr(0, line.rfind(',')) + "\n";
  const std::string json =
      std::regex_replace(read_file(out + "/results.json"), std::regex("\"wall_seconds\": [0-9.]+"), "");
  return csv + "--\n" + json + "--\n" + read_file(out + "/summary.csv");
}

// Counts occurrences, not lines: two on one line count as two. The part must not be empty, because
// the search moves on by its length and would never advance.
std::size_t count_lines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Two loss values with three seeds each make 6 runs, the number the tests look for in the output.
// The order of "collect" sets the columns of results.csv, which the first test reads by position,
// so a change here needs a change there.
const char* kSmall =
    "seconds: 3\n"
    "options: [--quiet]\n"
    "vary:\n  loss: [0, 0.5]\n"
    "seeds: 3\n"
    "collect: [packets received, packets sent, average current, result]\n";

TEST(SweepCli, EveryEngineAndNumberOfJobsGivesTheSameTable) {
  const std::string dir = temp_dir("engines");
  const std::string file = write_sweep(dir, kSmall);
  // The entry {"--sshlogin", ":"} makes GNU parallel use the local machine, so no remote host is
  // needed, but GNU parallel must be installed. The order matters: the joblog check below expects
  // the parallel run at index 2.
  const std::vector<std::vector<std::string>> engines = {
      {"--jobs", "1"}, {"--jobs", "4"}, {"--engine", "parallel", "--sshlogin", ":", "--jobs", "3"}};
  std::vector<std::string> tables;
  for (std::size_t i = 0; i < engines.size(); ++i) {
    const std::string out = dir + "/out" + std::to_string(i);
    std::vector<std::string> args = {file, "--out", out};
    args.insert(args.end(), engines[i].begin(), engines[i].end());
    const auto r = sweep(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("6 runs, 0 failed"), std::string::npos) << r.err;
    tables.push_back(table_of(out));
  }
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_EQ(tables[0], tables[2]);
  // Equal tables alone would not show which engine ran; the job log shows that the third sweep
  // went through GNU parallel.
  EXPECT_TRUE(fs::exists(dir + "/out2/parallel/joblog"));
  // The table holds the runs' figures: with no loss all three packets of each run arrive, with
  // half of them lost fewer do.
  std::istringstream rows(read_file(dir + "/out0/results.csv"));
  std::string line;
  // Skips the header row, so that the loop counts and reads runs only.
  std::getline(rows, line);
  int received[2] = {0, 0}, count = 0;
  for (; std::getline(rows, line); ++count) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    // An ASSERT, because the cells are read up to index 6. Splitting at each comma is enough here,
    // as no cell of this sweep is expected to hold one.
    ASSERT_GE(f.size(), 7u) << line;
    EXPECT_EQ(f[3], "ok") << line;
    EXPECT_EQ(f[6], "3") << line;  // packets sent
    // Cell 1 is the loss and cell 5 the packets received. The totals are kept per loss value:
    // index 0 for no loss, index 1 for a loss of 0.5.
    received[f[1] == "0" ? 0 : 1] += std::stoi(f[5]);
  }
  EXPECT_EQ(count, 6);
  // Three seeds with three packets each make 9. With half of them lost the exact number depends on
  // the seeds, so the next check asks only for fewer.
  EXPECT_EQ(received[0], 9);
  EXPECT_LT(received[1], 9);
  EXPECT_NE(tables[0].find("\"sha256\": \""), std::string::npos);
}

// The command line a run's folder keeps is the run: run again from it elsewhere, it writes the
// same result files.
TEST(SweepCli, EachRunKeepsItsExactCommandLine) {
  const std::string dir = temp_dir("command");
  const std::string out = dir + "/out";
  const auto r = sweep({write_sweep(dir, kSmall), "--out", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t checked = 0;
  for (const auto& run : fs::directory_iterator(out + "/runs")) {
    // Two runs are enough. Directory order is unspecified, so which two may differ between
    // machines, and the checks must hold for each run.
    if (checked++ == 2) break;
    const std::string nul = read_file(run.path() / "command");
    std::vector<std::string> argv;
    // Each argument in "command" ends with a NUL byte, so spaces and quotes in an argument need no
    // escaping. The loop takes the text up to each NUL and goes on after it.
    for (std::size_t from = 0, end; (end = nul.find('\0', from)) != std::string::npos; from = end + 1)
      argv.push_back(nul.substr(from, end - from));
    ASSERT_GE(argv.size(), 4u);
    // Emptied for each run, so files written by the first replay cannot pass for those of the
    // second.
    const std::string again = temp_dir("command_again");
    const std::string line = read_file(run.path() / "command.txt");
    // The first line of command.txt is skipped and the rest goes to the shell. The cd comes first
    // so that result files with relative paths land in the new folder, not in the original run's.
    const auto a = run_program({"/bin/sh", "-c", "cd " + again + " && " + line.substr(line.find('\n') + 1)});
    EXPECT_EQ(a.exit_code, 0) << a.err;
    for (const char* f : {"run.json", "energy.json"}) {
      const std::string mine = read_file(run.path() / f);
      // Without this check, two empty files would compare equal and the test would prove nothing.
      EXPECT_FALSE(mine.empty()) << f;
      EXPECT_EQ(read_file(again + "/" + f), mine) << f;
    }
    EXPECT_EQ(argv.front(), BOARDSIM);
  }
}

TEST(SweepCli, FailedRunsAreListedWithTheirReasonAndNotAveraged) {
  const std::string dir = temp_dir("failed");
  const std::string out = dir + "/out";
  // Two rows with two seeds each make 4 runs. The tilde leaves fail-text unset, so those two pass;
  // the other two fail because the firmware prints "Data sent!".
  const auto r = sweep({write_sweep(dir,
                                    "seconds: 3\noptions: [--quiet]\n"
                                    "rows:\n  - {fail-text: ~}\n  - {fail-text: \"Data sent!\"}\n"
                                    "seeds: 2\ncollect: [packets received, exit code]\n"),
                        "--out", out});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("4 runs, 2 failed"), std::string::npos) << r.err;
  EXPECT_EQ(count_lines(r.err, "exit code 1 (an expectation failed)"), 2u) << r.err;
  const std::string summary = read_file(out + "/summary.csv");
  // The row reads: an empty fail-text, 2 runs, 0 failed, then four figures for each collected
  // name, 3,0,3,3 for packets received and 0,0,0,0 for the exit code. In the failed row below, all
  // eight figures are blank, so failed runs add nothing to the statistics.
  EXPECT_NE(summary.find("\n,2,0,3,0,3,3,0,0,0,0\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nData sent!,2,2,,,,,,,,\n"), std::string::npos) << summary;
  // Two failed runs give four matches, as each reason appears twice in results.json.
  EXPECT_EQ(count_lines(read_file(out + "/results.json"), "\"reason\": \"exit code 1 (an expectation failed)"), 4u);
}

// Starts boardsim-sweep and returns its pid.
pid_t start_sweep(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BOARDSIM_SWEEP};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of "all", so that vector must not change or go away before
  // posix_spawn has returned. The null pointer added next marks the end of the list.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The caller checks for a pid above 0 before it sends a signal. That matters, because kill with
  // -1 would go to every process the user may signal.
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::size_t statuses(const std::string& out) {
  std::size_t n = 0;
  std::error_code ec;
  // The error code form does not throw when "runs" does not exist yet, which is normal while the
  // test polls a sweep that has just started; the count is then 0.
  for (const auto& run : fs::directory_iterator(out + "/runs", ec)) n += fs::exists(run.path() / "status");
  return n;
}

struct Kill {
  int signal;
  int exit_status;  // of the killed sweep; -1 for none (killed outright)
};
void PrintTo(const Kill& k, std::ostream* os) { *os << (k.signal == SIGKILL ? "SIGKILL" : "SIGTERM"); }

class SweepKilledTest : public ::testing::TestWithParam<Kill> {};

// Killed part way, the sweep resumes to the table of a sweep that was never stopped, running only
// what was missing or failed.
TEST_P(SweepKilledTest, ResumesToTheSameTable) {
  const std::string dir = temp_dir(GetParam().signal == SIGKILL ? "kill" : "term");
  // One node count with 8 seeds makes 8 runs of 40 simulated seconds, long enough for the signal
  // to arrive before all are done. Exit codes 0 and 3 both count as success here.
  const std::string file = write_sweep(dir,
                                       "seconds: 40\noptions: [--quiet]\nvary:\n  nodes: [6]\nseeds: 8\n"
                                       "accept: [0, 3]\ncollect: [delivery ratio, packets sent]\n");
  const auto reference = sweep({file, "--out", dir + "/reference", "--jobs", "4"});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;

  const std::string out = dir + "/out";
  const pid_t pid = start_sweep({file, "--out", out, "--jobs", "2"});
  ASSERT_GT(pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Two finished runs give the resumed sweep something to keep. The deadline stops the wait if the
  // sweep never gets that far.
  while (statuses(out) < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, GetParam().signal);
  int wstatus = 0;
  // Waits for the sweep to end, so its output folder is read after it has stopped writing its
  // tables.
  waitpid(pid, &wstatus, 0);
  // SIGKILL cannot be caught, so the sweep ends by the signal itself and has no exit code. With
  // SIGTERM it must finish by itself and return 128 + 15 = 143.
  if (GetParam().exit_status < 0) {
    EXPECT_TRUE(WIFSIGNALED(wstatus));
  } else {
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), GetParam().exit_status);
    // The runs under way end by the signal: boardsim's own ending (exit code 143), or the signal's
    // when it came before boardsim could take it.
    EXPECT_TRUE(std::regex_search(read_file(out + "/results.csv"),
                                  std::regex("exit code 143 \\(interrupted by signal 15\\)|ended by signal 15")));
  }
  const std::size_t done = statuses(out);
  // With all 8 runs finished there would be nothing to resume, so the test stops here instead of
  // passing without a real check.
  ASSERT_LT(done, 8u) << "killed too late to tell";

  const auto resumed = sweep({file, "--out", out, "--resume", "--jobs", "2"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(resumed.err, m, std::regex("([0-9]+) of 8 runs to run"))) << resumed.err;
  // Together these two limits mean that at least one run was started again and at least one was
  // kept.
  EXPECT_GT(std::stoul(m[1]), 0u);
  EXPECT_LT(std::stoul(m[1]), 8u);
  EXPECT_EQ(table_of(out), table_of(dir + "/reference"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SweepKilledTest, ::testing::Values(Kill{SIGKILL, -1}, Kill{SIGTERM, 128 + SIGTERM}),
                         test_names::ByPrint());

TEST(SweepCli, ResumeRunsOnlyWhatIsMissing) {
  const std::string dir = temp_dir("resume");
  const std::string file = write_sweep(dir, kSmall);
  const std::string out = dir + "/out";
  ASSERT_EQ(sweep({file, "--out", out}).exit_code, 0);
  const std::string table = table_of(out);
  auto r = sweep({file, "--out", out, "--resume"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("0 of 6 runs to run"), std::string::npos) << r.err;
  // A run whose result file is gone is run again, and only it.
  const auto first = *fs::directory_iterator(out + "/runs");
  // The run's other files stay in place, so the resume must look for the result file itself and
  // not only for a record that the run ended.
  fs::remove(first.path() / "run.json");
  r = sweep({file, "--out", out, "--resume"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("1 of 6 runs to run"), std::string::npos) << r.err;
  // The repeated run must give the same figures as before; this relies on runs being repeatable
  // from their command line.
  EXPECT_EQ(table_of(out), table);
}

struct Refusal {
  const char* what;
  std::vector<std::string> args;  // after the sweep file; "OUT" is an output folder that holds a sweep
  const char* message;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class SweepRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(SweepRefusalTest, ExitsTwoWithAReason) {
  const std::string dir = temp_dir(std::string("refuse_") + GetParam().what);
  const std::string file = write_sweep(dir, "options: [--quiet]\nvary:\n  loss: [0]\ncollect: [result]\n");
  fs::create_directories(dir + "/full/runs/x");
  std::vector<std::string> args = {file};
  // Replaces the placeholders with paths inside this case's folder, which are not known when the
  // list of cases is built: OUT becomes the folder that holds a sweep, NEW one that does not exist
  // yet.
  for (const auto& a : GetParam().args) args.push_back(a == "OUT" ? dir + "/full" : a == "NEW" ? dir + "/new" : a);
  const auto r = sweep(args);
  // Exit code 2 means the sweep was refused; 1 is for a sweep that ran and had failed runs.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SweepRefusalTest,
    ::testing::Values(Refusal{"OutHoldsASweep", {"--out", "OUT"}, "holds a sweep already: --resume"},
                      Refusal{"NoOut", {}, "--out DIR is required"},
                      Refusal{"UnknownEngine", {"--out", "NEW", "--engine", "condor"}, "condor"},
                      Refusal{"SshloginWithoutParallel", {"--out", "NEW", "--sshlogin", ":"}, "for --engine parallel"},
                      Refusal{"PartitionWithoutSlurm", {"--out", "NEW", "--partition", "x"}, "for --engine slurm"},
                      Refusal{"PlotUnknownFigure",
                              {"--out", "NEW", "--plot-figure", "battery life", "--plot-against", "loss"},
                              "'battery life' is not a figure the sweep collects"},
                      Refusal{"PlotHalf", {"--out", "NEW", "--plot-figure", "result"}, "together"}),
    test_names::ByPrint());

TEST(SweepCli, BadSweepFileIsRefusedWithItsLine) {
  const std::string dir = temp_dir("badfile");
  const auto r = sweep({write_sweep(dir, "vary:\n  lose: [0]\ncollect: [result]\n"), "--out", dir + "/out"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(dir + "/sweep.yaml:4: parameter 'lose': boardsim has no option --lose"), std::string::npos)
      << r.err;
  // The file must be checked before anything is created, so that a corrected sweep can use the
  // same --out without --resume.
  EXPECT_FALSE(fs::exists(dir + "/out"));
}

TEST(SweepCli, ProgressIsABarOrPlainLines) {
  const std::string dir = temp_dir("progress");
  const std::string file = write_sweep(dir, kSmall);
  const auto lines = sweep({file, "--out", dir + "/a"});
  EXPECT_NE(lines.err.find("boardsim-sweep: 6 of 6 runs done, 0 failed"), std::string::npos) << lines.err;
  // The bar redraws itself with carriage returns, so their absence shows that output without
  // --progress stays plain when it is captured.
  EXPECT_EQ(lines.err.find('\r'), std::string::npos);
  const auto bar = sweep({file, "--out", dir + "/b", "--progress", "bar"});
  EXPECT_NE(bar.err.find("\r[##############################] 6/6 runs, 0 failed"), std::string::npos) << bar.err;
}

}  // namespace
