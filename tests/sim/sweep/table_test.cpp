// The table of a sweep from its runs' folders: figures read from the result files, failed runs
// with their reason and kept out of the summary, the summary's statistics, and the plot.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "run_boardsim.h"
#include "sweep/process.h"
#include "sweep/results.h"

namespace sim::sweep {
namespace {

namespace fs = std::filesystem;

// A sweep's folder with hand-made runs: each a status and a run.json.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so the tests of this fixture don't write into each other's
    // folders.
    out_ = ::testing::TempDir() + "/sweep_table_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Run folders left by an earlier execution would otherwise be read as results, for instance
    // for the run that is meant never to have run.
    fs::remove_all(out_);
    // Two losses times four seeds make eight runs: run i has loss number i / 4 and seed i % 4 + 1.
    // Figures are indexed in the order of collect: 0 packets received, 1 result, 2 the one given
    // by path.
    sweep_ = load_sweep_text(std::string("name: t\nimage: ") + FIRMWARE_ELF +
                                 "\nvary:\n  loss: [0, 0.5]\nseeds: 4\n"
                                 "collect: [packets received, result, run:packets.node_sent]\n",
                             "s.yaml", ".");
    plan_ = expand(sweep_, "/bin/boardsim");
  }

  // Run `i` ended with `exit_code`, its run.json holding `received` ("" for a file without it).
  void ran(std::size_t i, int exit_code, const std::string& received, const std::string& result = "passed") {
    // The table finds a run's files by its id, so the folder has to carry the id from the plan.
    const std::string folder = out_ + "/runs/" + plan_.runs[i].id;
    fs::create_directories(folder);
    // The received text is written without quotes, so it must be a valid JSON number; the result
    // is written as a string.
    std::ofstream(folder + "/run.json") << "{\n  \"name\": \"boardsim\",\n  \"result\": \"" << result
                                        << "\",\n  \"packets\": {\"node_sent\": 9"
                                        << (received.empty() ? "" : ", \"base_received\": " + received) << "}\n}\n";
    // Ends in an empty line on purpose: the reason of a failed run is expected to quote the last
    // line that has text.
    std::ofstream(folder + "/stderr.txt") << "boardsim: something\nboardsim: the last word\n\n";
    std::string error;
    Status s;
    s.exit_code = exit_code;
    s.wall_seconds = 0.25;
    // ASSERT needs a function returning void, and it leaves only this helper: the calling test
    // goes on after a failure here.
    ASSERT_TRUE(write_status(folder, s, &error)) << error;
  }

  std::string out_;
  SweepFile sweep_;
  Plan plan_;
};

TEST_F(TableTest, FailedRunsHaveTheirReasonAndStayOutOfTheSummary) {
  // loss 0: seeds 1-4 received 1, 2, 4 and a failed run; loss 0.5: one run short of a figure, one
  // that never ran, one interrupted.
  ran(0, 0, "1");
  ran(1, 0, "2");
  ran(2, 0, "4");
  // A large value, so that a failed run slipping into the statistics would show at once in the
  // mean and the maximum.
  ran(3, 3, "100");
  ran(4, 0, "");
  ran(5, 0, "7", "0x10");
  ran(6, 143, "8", "interrupted");
  // The map gives reasons by run id for runs that left no status. Run 7 has no folder at all, so
  // its reason can only come from here.
  const Table t = build_table(sweep_, plan_, out_, {{plan_.runs[7].id, "the engine lost it"}});

  ASSERT_EQ(t.rows.size(), 8u);
  EXPECT_TRUE(t.rows[0].ok);
  EXPECT_EQ(t.rows[0].figures[0], "1");
  EXPECT_EQ(t.rows[0].figures[1], "passed");
  EXPECT_EQ(t.rows[0].figures[2], "9");
  EXPECT_FALSE(t.rows[3].ok);
  EXPECT_EQ(t.rows[3].reason, "exit code 3 (a model reported an error or a core halted): boardsim: the last word");
  EXPECT_FALSE(t.rows[4].ok);
  EXPECT_EQ(t.rows[4].reason, "figure 'packets received': run.json has no 'packets.base_received'");
  EXPECT_FALSE(t.rows[6].ok);
  // 143 is 128 + 15, the usual way to report an end by signal 15. Only the start is compared,
  // since more text follows.
  EXPECT_EQ(t.rows[6].reason.rfind("exit code 143 (interrupted by signal 15)", 0), 0u) << t.rows[6].reason;
  EXPECT_FALSE(t.rows[7].ran);
  EXPECT_EQ(t.rows[7].reason, "the engine lost it");

  // Runs that differ only in their seed form one group, so there is one group for each loss.
  ASSERT_EQ(t.groups.size(), 2u);
  const Group& g = t.groups[0];
  EXPECT_EQ(g.rows.size(), 4u);
  EXPECT_EQ(g.failed, 1u);
  ASSERT_TRUE(g.figures[0]);
  EXPECT_EQ(g.figures[0]->n, 3u);
  EXPECT_DOUBLE_EQ(g.figures[0]->mean, 7.0 / 3);
  EXPECT_DOUBLE_EQ(g.figures[0]->min, 1);
  EXPECT_DOUBLE_EQ(g.figures[0]->max, 4);
  ASSERT_TRUE(g.figures[0]->standard_error);
  // The spread is that of a sample, divided by n - 1. For 1, 2 and 4 the squares sum to 21, less
  // 49 / 3 leaves 14 / 3, and halved that is 7 / 3. The root over sqrt(3) is about 0.8819, the
  // value the summary file shows below.
  EXPECT_NEAR(*g.figures[0]->standard_error, std::sqrt(7.0 / 3) / std::sqrt(3.0), 1e-12);
  EXPECT_FALSE(g.figures[1]) << "a text has no mean";
  // loss 0.5: only seed 2 counts; one value has no standard error.
  EXPECT_EQ(t.groups[1].failed, 3u);
  ASSERT_TRUE(t.groups[1].figures[0]);
  EXPECT_EQ(t.groups[1].figures[0]->n, 1u);
  // With one value n - 1 is 0, so there is no error to give, which is not the same as an error of
  // 0.
  EXPECT_FALSE(t.groups[1].figures[0]->standard_error);

  Provenance prov{"/bin/boardsim", "ab", "v1", {{FIRMWARE_ELF, "cd"}}};
  std::string error;
  ASSERT_TRUE(write_tables(sweep_, plan_, t, prov, out_, &error)) << error;
  const std::string csv = cli_test::read_file(out_ + "/results.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "id,loss,seed,status,exit_code,packets received,result,run:packets.node_sent,reason,wall_seconds");
  // The newlines at both ends make this match a whole line. The seed follows the loss, and the
  // wall time is printed to three decimals.
  EXPECT_NE(csv.find("\n" + plan_.runs[0].id + ",0,1,ok,0,1,passed,9,,0.250\n"), std::string::npos) << csv;
  // A run that never ran keeps its parameters and its reason, but has no exit code, figures or
  // wall time.
  EXPECT_NE(csv.find("\n" + plan_.runs[7].id + ",0.5,4,failed,,,,,the engine lost it,\n"), std::string::npos) << csv;
  const std::string summary = cli_test::read_file(out_ + "/summary.csv");
  // Loss 0, four runs, one failed, then four columns for each figure: mean, standard error,
  // minimum and maximum. The text figure keeps its four columns blank so that the later ones stay
  // in place; nodes sent was 9 in every run, hence the error of 0.
  EXPECT_NE(summary.find("\n0,4,1,2.333333333,0.8819171037,1,4,,,,,9,0,9,9\n"), std::string::npos) << summary;
  const std::string json = cli_test::read_file(out_ + "/results.json");
  EXPECT_NE(json.find("\"images\": [{\"path\": \"" FIRMWARE_ELF "\", \"sha256\": \"cd\"}]"), std::string::npos);
  EXPECT_NE(json.find("\"figures\": {\"packets received\": 1, \"result\": \"passed\", \"run:packets.node_sent\": 9}"),
            std::string::npos)
      << json;
  // A text that only looks like a number stays a string: the file stays JSON.
  EXPECT_NE(json.find("\"result\": \"0x10\""), std::string::npos) << json;
  EXPECT_NE(json.find("{\"id\": \"" + plan_.runs[4].id + "\", \"reason\": \"figure 'packets received'"),
            std::string::npos);
}

TEST_F(TableTest, PlotHasAPointWithItsErrorBarForEachGroup) {
  // Runs 0 to 3 get 0, 2, 0, 2 from 2 * (i % 2), and runs 4 to 7 get 5.
  for (std::size_t i = 0; i < 8; ++i) ran(i, 0, std::to_string(i < 4 ? 2 * (i % 2) : 5));
  const Table t = build_table(sweep_, plan_, out_, {});
  std::string error;
  ASSERT_TRUE(write_plot(sweep_, plan_, t, {"packets received", "loss", 0}, out_ + "/plot.svg", &error)) << error;
  const std::string svg = cli_test::read_file(out_ + "/plot.svg");
  // loss 0: 0, 2, 0, 2 (mean 1, standard error 1/sqrt(3)); loss 0.5: all 5.
  EXPECT_NE(svg.find("data-values=\"0,1 0.5,5\" data-errors=\"0.57735 0\""), std::string::npos) << svg;
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n') > 10, true);
  size_t bars = 0;
  // Moving on by one after each match keeps the search from finding the same bar again.
  for (std::size_t at = 0; (at = svg.find("class=\"error-bar\"", at)) != std::string::npos; ++at) ++bars;
  // The group whose error is 0 has a bar as well.
  EXPECT_EQ(bars, 2u);
  // The seed is a column of the plan, but the groups are averaged over it, so it cannot be an
  // axis.
  EXPECT_FALSE(write_plot(sweep_, plan_, t, {"packets received", "seed", 0}, out_ + "/p.svg", &error));
  EXPECT_NE(error.find("not a parameter"), std::string::npos);
  // A known figure that this sweep doesn't collect is refused too.
  EXPECT_FALSE(write_plot(sweep_, plan_, t, {"average current", "loss", 0}, out_ + "/p.svg", &error));
}

// Figures by name and by path, and what is said when a result file is missing or is not JSON.
TEST(Figures, NamedAndByPathFromTheResultFiles) {
  const std::string dir = ::testing::TempDir() + "/sweep_figures";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir + "/energy.json") << "{\"energy\": {\"average_ma\": 17.03, \"battery\": {\"life_days\": 6.1}}}";
  // Cut off in the middle of the list, to be refused as JSON when it is read. There is no run.json
  // in the folder at all.
  std::ofstream(dir + "/fleet.json") << "{\"fleet\": [1, 2";
  std::string error;
  const auto life = figure_named("battery life", &error);
  ASSERT_TRUE(life) << error;
  EXPECT_FALSE(life->fleet);
  RunFiles files(dir);
  EXPECT_EQ(files.value(*life->board, &error), "6.1");
  // The path is taken below the file's top object, so it leaves out the leading energy; the error
  // for a whole object further down shows the full path.
  const auto by_path = figure_named("energy:battery.life_days", &error);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(files.value(*by_path->board, &error), "6.1");
  const auto whole = figure_named("energy:battery", &error);
  EXPECT_FALSE(files.value(*whole->board, &error));
  EXPECT_EQ(error, "energy.json: 'energy.battery' is not a single value");
  const auto ratio = figure_named("delivery ratio", &error);
  // This figure exists for a fleet only. The check also guards the dereference of its fleet form
  // on the next line.
  ASSERT_TRUE(ratio && ratio->fleet && !ratio->board);
  EXPECT_FALSE(files.value(*ratio->fleet, &error));
  EXPECT_EQ(error.rfind("fleet.json:1: not JSON", 0), 0u) << error;
  // The name itself is known, so the lookup works; the error comes from reading the value, as the
  // file is missing.
  const auto sent = figure_named("packets sent", &error);
  EXPECT_FALSE(files.value(*sent->board, &error));
  EXPECT_EQ(error.rfind("run.json: ", 0), 0u) << error;
  // Names must match in full: the first word of several known figures is not enough.
  EXPECT_FALSE(figure_named("packets", &error));
  EXPECT_NE(error.find("delivery ratio"), std::string::npos) << "the message lists the known names";
}

}  // namespace
}  // namespace sim::sweep
