// A fleet's snapshots as a user takes them: a fleet restored from its --snapshot-at file prints
// from then on what the straight run prints (consoles with times, ratio lines, the per-node
// table) on one thread and on several; a fleet started --from-snapshot, from one lone board's
// snapshot taken after its boot, delivers as a booting fleet does, each node's first pass at its
// boot offset; wrong files are refused with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "run_boardsim.h"

namespace {

using cli_test::Result;

class FleetSnapshotCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("boardsim_fleetsnap_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static Result run(const std::string& args, const char* image = FIRMWARE_ELF) {
    return cli_test::run_boardsim(cli_test::words(std::string(image) + " " + args));
  }
  // A lone board's snapshot after its boot, between two passes.
  std::string boot_snapshot() {
    const std::string file = path("boot.snap");
    const Result r = run("--seconds 2 --snapshot-at 1.5:" + file);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return file;
  }
  std::filesystem::path dir_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Restart {
  const char* name;
  const char* at;  // seconds
  unsigned threads;
};
void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class FleetRestore : public FleetSnapshotCli, public ::testing::WithParamInterface<Restart> {};

// Off the 10 ms steps, inside a pass of some node; on one thread and on several, lossy air.
TEST_P(FleetRestore, RestoredFleetPrintsWhatTheStraightRunPrintsFromThereOn) {
  const Restart& r = GetParam();
  const std::string fleet = "--nodes 12 --seconds 7 -t --console all --ratio-every 1 --seed 5 --loss 0.1 --threads " +
                            std::to_string(r.threads);
  const Result plain = run(fleet);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const Result straight = run(fleet + " --snapshot-at " + r.at + ":" + path("fleet.snap"));
  ASSERT_EQ(straight.exit_code, 0) << straight.err;
  EXPECT_EQ(straight.out, plain.out) << "a stop to save changed the run";
  const Result restored = run(fleet + " --restore " + path("fleet.snap"));
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_GT(restored.out.size(), 3000u);
  EXPECT_NE(restored.out.find("[node 11]"), std::string::npos);
  EXPECT_TRUE(ends_with(straight.out, restored.out)) << restored.out;
  EXPECT_EQ(restored.out.find("delivery ratio 2.000-3.000 s"), std::string::npos) << "a ratio line before T came again";
  EXPECT_NE(restored.out.find("delivery ratio 6.000-7.000 s"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Instants, FleetRestore,
                         ::testing::Values(Restart{"InsideAPassOneThread", "3.21931", 1},
                                           Restart{"InsideAPassFourThreads", "3.21931", 4},
                                           Restart{"AfterARatioLineThreeThreads", "5.004", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The figures a fleet prints per node: clock ppm, boot s, sent, delivered; and the ratio.
struct Table {
  std::map<int, std::array<double, 4>> nodes;
  double ratio = NAN;
};
Table table_of(const std::string& out) {
  Table t;
  static const std::regex row(R"(\n +([0-9]+) +(-?[0-9]+) +([0-9.]+) +([0-9]+) +[0-9]+ +([0-9]+) )");
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it)
    t.nodes[std::stoi((*it)[1])] = {std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]), std::stod((*it)[5])};
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(delivery ratio ([0-9.]+) % \+-)"))) t.ratio = std::stod(m[1]);
  return t;
}
// The time of each node's first "Temperature" line.
std::map<int, double> first_passes(const std::string& out) {
  std::map<int, double> first;
  static const std::regex line(R"(\[ *([0-9.]+) s\] \[node ([0-9]+)\] Temperature)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    first.emplace(std::stoi((*it)[2]), std::stod((*it)[1]));
  return first;
}

TEST_F(FleetSnapshotCli, FleetFromANodesSnapshotDeliversAsABootingFleet) {
  const std::string snap = boot_snapshot();
  // One node from the snapshot at no offset and no clock error: its first pass after the
  // snapshot's time. Every node's comes as long after its boot offset, scaled by its clock.
  {
    std::FILE* f = std::fopen(path("one.fleet").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("node boot=0 ppm=0\n", f);
    std::fclose(f);
  }
  const Result one = run("--fleet " + path("one.fleet") + " --seconds 2.5 -t --console all --from-snapshot " + snap);
  ASSERT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(first_passes(one.out).count(0), 1u) << one.out;
  const double lone_pass = first_passes(one.out).at(0);
  ASSERT_GT(lone_pass, 2.0);

  const std::string fleet = "--nodes 20 --seconds 30 -t --console all --seed 2";
  auto started = std::chrono::steady_clock::now();
  const Result booting = run(fleet);
  const double booting_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  started = std::chrono::steady_clock::now();
  const Result adopted = run(fleet + " --from-snapshot " + snap);
  const double adopted_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(booting.exit_code, 0) << booting.err;
  ASSERT_EQ(adopted.exit_code, 0) << adopted.err;
  std::printf("20 nodes, 30 s: booting %.3f s of wall time, from a snapshot %.3f s\n", booting_wall, adopted_wall);

  const Table b = table_of(booting.out), a = table_of(adopted.out);
  ASSERT_EQ(a.nodes.size(), 20u) << adopted.out;
  ASSERT_EQ(b.nodes.size(), 20u) << booting.out;
  const auto first = first_passes(adopted.out);
  for (const auto& [node, row] : a.nodes) {
    SCOPED_TRACE("node " + std::to_string(node));
    // The same draws: clock error and boot offset.
    EXPECT_EQ(row[0], b.nodes.at(node)[0]);
    EXPECT_EQ(row[1], b.nodes.at(node)[1]);
    // One packet a pass, from its first pass after the snapshot's time on; every one delivered
    // but those lost to collisions, as in the booting fleet.
    EXPECT_GE(row[2], 27.0);
    EXPECT_LE(row[2], b.nodes.at(node)[2]);
    EXPECT_GE(row[3], row[2] - 2);
    ASSERT_TRUE(first.count(node));
    // Its clock error runs from the snapshot's time on.
    const double snapshot_s = 1.5;
    EXPECT_NEAR(first.at(node) - row[1], snapshot_s + (lone_pass - snapshot_s) / (1 + row[0] * 1e-6), 0.0002);
  }
  EXPECT_NEAR(a.ratio, b.ratio, 2.0);
  EXPECT_GE(a.ratio, 97.0);
  // No node booted: none printed its boot's lines.
  EXPECT_EQ(adopted.out.find("Application has started!"), std::string::npos);
}

struct Wrong {
  const char* name;
  std::string (*make)(FleetSnapshotCli&, const std::string& dir);
  const char* option;
  const char* image;
  const char* says;
};
void PrintTo(const Wrong& w, std::ostream* os) { *os << w.name; }

std::string lone_at(const char* when, const std::string& file, const char* image = FIRMWARE_ELF) {
  const Result r =
      cli_test::run_boardsim(cli_test::words(std::string(image) + " --seconds 2 --snapshot-at " + when + ":" + file));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return file;
}

// Saved halfway through the node's second packet on the air, as its air log gives it (where it
// falls depends on the core's timing).
std::string on_the_air(const std::string& dir) {
  const std::string log = dir + "/air.log";
  const Result r =
      cli_test::run_boardsim(cli_test::words(std::string(FIRMWARE_ELF) + " --seconds 1.1 --quiet --air-log " + log));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex packet(R"(([0-9.]+) s  node radio DATA .*\(([0-9.]+) us\))");
  std::vector<double> mids;
  for (std::sregex_iterator it(text.begin(), text.end(), packet), end; it != end; ++it)
    mids.push_back(std::stod((*it)[1]) + std::stod((*it)[2]) * 1e-6 / 2);
  EXPECT_GE(mids.size(), 2u) << text;
  char when[32];
  std::snprintf(when, sizeof when, "%.9f", mids.size() >= 2 ? mids[1] : 1.0);
  return lone_at(when, dir + "/air.snap");
}

const Wrong kWrong[] = {
    {"BeforeTheBootLine", [](FleetSnapshotCli&, const std::string& d) { return lone_at("0.002", d + "/early.snap"); },
     "--from-snapshot", FIRMWARE_ELF, "before the boot line \"Application has started!\""},
    {"OtherImage", [](FleetSnapshotCli&, const std::string& d) { return lone_at("1.5", d + "/boot.snap"); },
     "--from-snapshot", FIRMWARE_DEBUG_ELF,
     "node 0: the snapshot cannot be taken on: it was saved running another image"},
    {"OnThePacketsAir", [](FleetSnapshotCli&, const std::string& d) { return on_the_air(d); }, "--from-snapshot",
     FIRMWARE_ELF, "saved with a packet on the air"},
    {"AFleetsFile",
     [](FleetSnapshotCli&, const std::string& d) {
       const std::string f = d + "/fleet.snap";
       EXPECT_EQ(cli_test::run_boardsim(
                     cli_test::words(std::string(FIRMWARE_ELF) + " --nodes 3 --seconds 1 --snapshot-at 0.5:" + f))
                     .exit_code,
                 0);
       return f;
     },
     "--from-snapshot", FIRMWARE_ELF, "is a fleet's snapshot; --restore goes on from it"},
    {"LoneFileRestoredAsAFleet",
     [](FleetSnapshotCli&, const std::string& d) { return lone_at("1.5", d + "/boot.snap"); }, "--restore",
     FIRMWARE_ELF, "is a lone board's snapshot"},
    {"OtherFleet",
     [](FleetSnapshotCli&, const std::string& d) {
       const std::string f = d + "/fleet.snap";
       EXPECT_EQ(cli_test::run_boardsim(cli_test::words(std::string(FIRMWARE_ELF) +
                                                        " --nodes 3 --seconds 1 --seed 9 --snapshot-at 0.5:" + f))
                     .exit_code,
                 0);
       return f;
     },
     "--restore", FIRMWARE_ELF, "saved by a fleet of other nodes or options"},
};

class FleetSnapshotRefusal : public FleetSnapshotCli, public ::testing::WithParamInterface<Wrong> {};

TEST_P(FleetSnapshotRefusal, SaysWhy) {
  const Wrong& w = GetParam();
  const std::string file = w.make(*this, dir_.string());
  const Result r = run(std::string("--nodes 3 --seconds 3 ") + w.option + " " + file, w.image);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.err.find(w.says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Files, FleetSnapshotRefusal, ::testing::ValuesIn(kWrong),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
