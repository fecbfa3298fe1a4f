// Sweep files: the shapes they take, the runs they expand to, and every bad input refused with
// its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "case_name.h"
#include "run_boardsim.h"
#include "sweep/plan.h"
#include "sweep/sha256.h"
#include "sweep/sweep_file.h"

namespace sim::sweep {
namespace {

const std::string kExamples = std::string(SOURCE_DIR) + "/examples";

// The name s.yaml is only a label, as the text comes from memory. Messages begin with it, which
// the tests of bad input rely on.
SweepFile load(const std::string& text) { return load_sweep_text(text, "s.yaml", kExamples); }
// Takes the text through both stages, so a LoadError from reading or from expanding reaches the
// caller alike. The program's path is just the first word of each command line; these tests don't
// start it.
Plan plan_of(const std::string& text) { return expand(load(text), "/bin/boardsim"); }

const std::string kHead = std::string("name: t\nimage: ") + FIRMWARE_ELF + "\n";

TEST(SweepFile, ReadsTheShortForm) {
  const SweepFile s = load(kHead +
                           "seconds: 30\n"
                           "options: [--quiet]\n"
                           "vary:\n"
                           "  loss: [0, 0.2, 0.5]\n"
                           "  seed: [1, 2, 3]\n"
                           "collect: [packets received, average current]\n");
  EXPECT_EQ(s.name, "t");
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(s.options.size(), 2u);
  // The seconds key is turned into an ordinary option and comes before those of the options list.
  EXPECT_EQ(s.options[0].name, "--seconds");
  EXPECT_EQ(s.options[0].value->text, "30");
  EXPECT_EQ(s.options[1].name, "--quiet");
  // A flag is told from an option with a value by its empty optional.
  EXPECT_FALSE(s.options[1].value);
  ASSERT_EQ(s.vary.size(), 2u);
  EXPECT_EQ(s.vary[0].name, "loss");
  // Two lines of head, then seconds on 3, options on 4 and vary on 5, which puts loss on 6.
  EXPECT_EQ(s.vary[0].line, 6);
  ASSERT_EQ(s.collect.size(), 2u);
  // A plain figure name resolves to a result file and a path in it. The board member is the
  // figure's form for a lone board; a fleet's form is held apart from it.
  EXPECT_EQ(s.collect[1].board->source, Source::Energy);
  EXPECT_EQ(s.collect[1].board->path, "average_ma");
}

// The grid in the table's order (the last list turning fastest), each run's exact command line.
TEST(SweepExpand, GridIsTheProductInOrderWithExactCommandLines) {
  const Plan p = plan_of(kHead +
                         "seconds: 2\n"
                         "options: [--quiet, --profile, warmup.profile]\n"
                         "vary:\n  loss: [0, 0.5]\n  seed: [1, 2, 3]\n"
                         "collect: [packets received, average current]\n");
  ASSERT_EQ(p.parameters, (std::vector<std::string>{"loss", "seed"}));
  ASSERT_EQ(p.runs.size(), 6u);
  std::vector<std::vector<std::string>> values;
  for (const auto& r : p.runs) values.push_back(r.values);
  EXPECT_EQ(values, (std::vector<std::vector<std::string>>{
                        {"0", "1"}, {"0", "2"}, {"0", "3"}, {"0.5", "1"}, {"0.5", "2"}, {"0.5", "3"}}));
  // Run 4 is 1 * 3 + 1, so the second loss (0.5) with the second seed (2). The order is fixed:
  // image, options every run gets, varied parameters, then the result files. The energy file is
  // asked for because average current is read from it.
  EXPECT_EQ(p.runs[4].argv,
            (std::vector<std::string>{"/bin/boardsim", FIRMWARE_ELF, "--seconds", "2", "--quiet", "--profile",
                                      kExamples + "/warmup.profile", "--loss", "0.5", "--seed", "2", "--json",
                                      "run.json", "--energy-json", "energy.json"}));
  EXPECT_FALSE(p.runs[4].fleet);
  // Six runs share one image, which is listed once.
  EXPECT_EQ(p.images, (std::vector<std::string>{FIRMWARE_ELF}));
}

// An id is the same for the same command line, whatever else the sweep holds, and differs between
// runs; it holds the parameters where they fit.
TEST(SweepExpand, IdsAreStableAndDistinct) {
  // Run 3 of this grid is 1 * 2 + 1: loss 0.5, seed 2. The second sweep has the same pair as its
  // run 0, so position in the grid must not enter the id.
  const Plan a = plan_of(kHead + "vary:\n  loss: [0, 0.5]\n  seed: [1, 2]\ncollect: [result]\n");
  const Plan b = plan_of(kHead + "vary:\n  loss: [0.5]\n  seed: [2, 7]\ncollect: [result]\n");
  EXPECT_EQ(a.runs[3].id, b.runs[0].id);
  // A search back from position 0 can only match at the start, so this is a test for a prefix. The
  // readable part is followed by more, which is left open here.
  EXPECT_EQ(a.runs[3].id.rfind("loss-0.5_seed-2_", 0), 0u) << a.runs[3].id;
  // A set drops duplicates, so equal sizes mean that no two runs share an id.
  std::set<std::string> ids;
  for (const auto& r : a.runs) ids.insert(r.id);
  EXPECT_EQ(ids.size(), a.runs.size());
  // Another fixed option is another command line, so another id.
  const Plan c = plan_of(kHead + "options: [--quiet]\nvary:\n  loss: [0.5]\n  seed: [2]\ncollect: [result]\n");
  EXPECT_NE(c.runs[0].id, a.runs[3].id);
}

TEST(SweepExpand, RowsTimesSeedsWithRangesFlagsAndLeftOutOptions) {
  // Three rows times two seeds gives six runs, numbered from seed 1, with the seed turning
  // fastest: runs 0 and 1 are the first row, 2 and 3 the second, 4 and 5 the third.
  const Plan p = plan_of(kHead +
                         "rows:\n"
                         "  - {nodes: 3, no-base-station: true}\n"
                         "  - {nodes: 1, fault: no-ack@1s+1s}\n"
                         "  - {nodes: 1, fault: ~}\n"
                         "seeds: 2\n"
                         "collect: [packets sent]\n");
  // The columns are the parameters of all rows in the order they first appear, with the seed last.
  ASSERT_EQ(p.parameters, (std::vector<std::string>{"nodes", "no-base-station", "fault", "seed"}));
  ASSERT_EQ(p.runs.size(), 6u);
  EXPECT_TRUE(p.runs[0].fleet);
  // A flag set to true adds its name alone, with no value after it. A fleet writes fleet.json
  // where a lone board writes run.json.
  EXPECT_EQ(p.runs[1].argv, (std::vector<std::string>{"/bin/boardsim", FIRMWARE_ELF, "--nodes", "3",
                                                      "--no-base-station", "--seed", "2", "--json", "fleet.json"}));
  // One node counts as a lone board, even with the nodes option given.
  EXPECT_FALSE(p.runs[2].fleet);
  EXPECT_EQ(p.runs[2].argv, (std::vector<std::string>{"/bin/boardsim", FIRMWARE_ELF, "--nodes", "1", "--fault",
                                                      "no-ack@1s+1s", "--seed", "1", "--json", "run.json"}));
  // A null in a row (~) leaves the option out, so neither --fault nor a value for it is on the
  // command line.
  EXPECT_EQ(p.runs[5].argv, (std::vector<std::string>{"/bin/boardsim", FIRMWARE_ELF, "--nodes", "1", "--seed", "2",
                                                      "--json", "run.json"}));
  // Values stay in step with the four columns, although this row sets only nodes: 1 comes first
  // and the seed, 2, last.
  EXPECT_EQ(p.runs[5].values, (std::vector<std::string>{"1", "", "", "2"}));

  // Ranges include their end, and one without a step goes up by 1. The loss range checks the
  // printed text too: adding 0.1 three times in binary floating point gives slightly more than
  // 0.3, which could lose the last value or print it with a long tail.
  const Plan r = plan_of(kHead +
                         "vary:\n  loss: {from: 0, to: 0.3, step: 0.1}\n  seed: {from: 5, to: 7}\n"
                         "collect: [result]\n");
  std::vector<std::string> losses, seeds;
  // Each loss holds for three runs, one per seed, so runs 0, 3, 6 and 9 show every loss once.
  for (std::size_t i = 0; i < r.runs.size(); i += 3) losses.push_back(r.runs[i].values[0]);
  for (std::size_t i = 0; i < 3; ++i) seeds.push_back(r.runs[i].values[1]);
  EXPECT_EQ(losses, (std::vector<std::string>{"0", "0.1", "0.2", "0.3"}));
  EXPECT_EQ(seeds, (std::vector<std::string>{"5", "6", "7"}));
}

struct Bad {
  const char* what;
  const char* body;  // after the name and image lines: its first line is line 3
  int line;
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Bad.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const Bad& b, std::ostream* os) { *os << b.what; }

class BadSweepTest : public ::testing::TestWithParam<Bad> {};

TEST_P(BadSweepTest, IsRefusedWithFileAndLine) {
  const auto& p = GetParam();
  // A try block rather than EXPECT_THROW, because the message is checked as well as the type.
  try {
    (void)plan_of(kHead + p.body);
    FAIL() << "accepted: " << p.body;
  } catch (const LoadError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("s.yaml:" + std::to_string(p.line) + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(p.message), std::string::npos) << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadSweepTest,
    ::testing::Values(
        Bad{"UnknownKey", "collect: [result]\nvray:\n  loss: [0]\n", 4, "unknown key 'vray'"},
        Bad{"NoCollect", "vary:\n  loss: [0]\n", 1, "collect: a sweep needs the figures"},
        Bad{"UnknownFigure", "collect: [result, packets recieved]\n", 3, "unknown figure 'packets recieved'"},
        Bad{"BadFigurePath", "collect: [energy:battery..life]\n", 3, "keys joined by '.'"},
        Bad{"UnknownOption", "vary:\n  los: [0, 1]\ncollect: [result]\n", 4, "boardsim has no option --los"},
        Bad{"ParameterWithDashes", "vary:\n  --loss: [0]\ncollect: [result]\n", 4, "without its dashes"},
        Bad{"ResultFileOption", "options: [--json, x.json]\ncollect: [result]\n", 3,
            "--json cannot be given in a sweep"},
        Bad{"WaitsForAPerson", "vary:\n  gdb: [3333]\ncollect: [result]\n", 4, "--gdb cannot be given"},
        Bad{"FlagWithAValue", "vary:\n  quiet: [yes]\ncollect: [result]\n", 4, "is a flag: expected true or false"},
        Bad{"OptionWithoutValue", "options: [--quiet, --loss]\ncollect: [result]\n", 3, "--loss needs a value"},
        Bad{"NotAnOption", "options: [quiet]\ncollect: [result]\n", 3, "expected an option, got 'quiet'"},
        Bad{"MissingProfile", "vary:\n  profile: [warmup.profile, nowhere.profile]\ncollect: [result]\n", 4, "no file"},
        Bad{"EmptyList", "vary:\n  loss: []\ncollect: [result]\n", 4, "one value or more"},
        Bad{"RangeStepZero", "vary:\n  loss: {from: 0, to: 1, step: 0}\ncollect: [result]\n", 4,
            "step must be above 0"},
        Bad{"RangeBackwards", "vary:\n  seed: {from: 5, to: 1}\ncollect: [result]\n", 4, "to must not be below from"},
        Bad{"RangeUnknownKey", "vary:\n  seed: {from: 1, upto: 3}\ncollect: [result]\n", 4, "unknown key 'upto'"},
        Bad{"RangeOfFiles", "vary:\n  profile: {from: 1, to: 3}\ncollect: [result]\n", 4, "a range is for numbers"},
        Bad{"FixedAndVaried", "options: [--loss, 0.1]\nvary:\n  loss: [0, 1]\ncollect: [result]\n", 5,
            "also one of the options every run gets (line 3)"},
        Bad{"SeedsAndSeedRows", "rows:\n  - {seed: 1}\nseeds: 3\ncollect: [result]\n", 5, "the rows give a seed"},
        Bad{"TwiceTheSameRun", "rows:\n  - {loss: 0}\n  - {loss: 0}\ncollect: [result]\n", 5,
            "the same as an earlier one"},
        Bad{"RowNotAMap", "rows:\n  - loss\ncollect: [result]\n", 4, "a map of parameters"},
        // A fleet's figure for a lone board, a lone board's option for a fleet.
        Bad{"FleetFigureOnALoneBoard", "vary:\n  loss: [0]\ncollect: [delivery ratio]\n", 5,
            "'delivery ratio' is not a figure of a lone board, as the run loss=0 is"},
        Bad{"BoardOptionInAFleet", "vary:\n  nodes: [1, 3]\n  ber: [0.001]\ncollect: [packets sent]\n", 5,
            "--ber is not for a fleet, as the run nodes=3, ber=0.001 is"},
        Bad{"EnergyOfAFleet", "vary:\n  nodes: [4]\ncollect: [average current]\n", 5, "not a figure of a fleet"},
        Bad{"AcceptOutOfRange", "accept: [0, 256]\ncollect: [result]\n", 3, "from 0 to 255"},
        Bad{"PlotUnknownKey", "collect: [result]\nplot: {figure: result, versus: loss}\n", 4, "unknown key 'versus'"},
        Bad{"SeedsZero", "seeds: 0\ncollect: [result]\n", 3, "1 or more"},
        Bad{"YamlSyntax", "collect: [result\n", 4, ""},
        Bad{"SecondDocument", "collect: [result]\n---\nname: u\n", 4, "a second YAML document"},
        Bad{"ImageMissing", "vary:\n  image: [a.elf]\ncollect: [result]\n", 4, "image: no file"},
        Bad{"ImageTwice", "vary:\n  image: [" FIRMWARE_ELF "]\ncollect: [result]\n", 4,
            "image: given for every run already (line 2)"}),
    test_names::ByPrint());

TEST(SweepFile, ScenarioErrorsNameTheScenarioFileAndLine) {
  const std::string dir = ::testing::TempDir() + "/sweep_scenario";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/bad.yaml") << "name: bad\nversion: 1\nsteps:\n  - delay: 5\n";
  try {
    (void)load_sweep_text(kHead + "vary:\n  scenario: [bad.yaml]\ncollect: [result]\n", "s.yaml", dir);
    FAIL() << "accepted";
  } catch (const LoadError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("s.yaml:4: scenario: " + dir + "/bad.yaml:4: ", 0), 0u) << msg;
  }
}

TEST(SweepFile, MissingAndEmptyFilesAreErrors) {
  EXPECT_THROW(load_sweep_file("/nonexistent/sweep.yaml"), LoadError);
  EXPECT_THROW(load_sweep_text("", "s.yaml", "."), LoadError);
  EXPECT_THROW(load_sweep_text("name: x\ncollect: [result]\n", "s.yaml", "."), LoadError);  // no image
}

// The inputs differ in how they fill 64-byte blocks. The 56-byte text leaves no room for the
// padding byte and the 8-byte length (56 + 1 + 8 = 65), so padding spills into a second block. A
// million bytes are exactly 15625 blocks, with the padding in one of its own.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, OfAFileAsSha256sumPrintsIt) {
  std::string error;
  const auto mine = sha256_file(FIRMWARE_ELF, &error);
  ASSERT_TRUE(mine) << error;
  const auto r = cli_test::run_program({"/usr/bin/sha256sum", FIRMWARE_ELF});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The tool prints 64 hex digits and then the file's name, so only the digits are compared.
  EXPECT_EQ(r.out.substr(0, 64), *mine);
  EXPECT_FALSE(sha256_file("/nonexistent", &error));
}

// What the job list for parallel holds: each word reaches the program as it was, whatever it holds.
TEST(ShellWord, EveryWordComesThroughTheShellUnchanged) {
  const std::vector<std::string> words = {"plain", "with blank", "it's",  "$HOME", "`id`", "a\"b", "new\nline", "*.elf",
                                          "",      "-e",         "x;y|z", "é ü",   "\\",   "'",    "tab\there"};
  // The shell's printf gets a backslash and a zero and writes a NUL byte for them, repeating the
  // format for each word. NUL is the separator because one of the words holds a newline.
  std::vector<std::string> argv = {"printf", "%s\\0"};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto r = cli_test::run_program({"/bin/sh", "-c", shell_line(argv)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  // The character is appended, not a string literal, which would end at its NUL and add nothing.
  for (const auto& w : words) expected += w + '\0';
  EXPECT_EQ(r.out, expected);
  // A word of harmless characters is left without quotes, which keeps the job list readable.
  EXPECT_EQ(shell_word("build/host/sim/app/boardsim"), "build/host/sim/app/boardsim");
}

}  // namespace
}  // namespace sim::sweep
