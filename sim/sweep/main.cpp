// boardsim-sweep: runs a sweep file's runs on one of the engines and writes its one result.
//   boardsim-sweep FILE --out DIR [--engine local|parallel|slurm] [--jobs N] [--resume]
// and, as a task that parallel or Slurm starts: boardsim-sweep --task DIR (ID... | --slice K).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "kernel/text_out.h"
#include "sweep/engines.h"
#include "sweep/plan.h"
#include "sweep/process.h"
#include "sweep/results.h"
#include "sweep/sha256.h"
#include "sweep/sweep_file.h"

#ifndef SWEEP_SIMULATOR_VERSION
#define SWEEP_SIMULATOR_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace sim::sweep;

namespace {

// For a command line or setup that is refused; runs that failed give 1 instead.
constexpr int kUsage = 2;

int refuse(const std::string& why) {
  std::fprintf(stderr, "boardsim-sweep: %s\n", why.c_str());
  return kUsage;
}

// Linux's /proc link gives the full path however the program was started. The fallback has no
// folder part, so find_boardsim then looks from the current folder.
std::string self_path() {
  std::error_code ec;
  const auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("boardsim-sweep") : p.string();
}

// boardsim beside this program, or where the build puts it, or on PATH.
std::string find_boardsim(const std::string& self) {
  const fs::path here = fs::path(self).parent_path();
  for (const fs::path& p : {here / "boardsim", here / ".." / "app" / "boardsim"}) {
    std::error_code ec;
    // The file type is tested as well because a folder can also pass X_OK.
    if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return fs::weakly_canonical(p, ec).string();
  }
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    // With "/a:/b" the pieces end at 2 and 5, and `from` goes 0, 3, 6, past the size of 5.
    // Clamping `end` lets the last entry need no ':'.
    for (std::size_t from = 0; from <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', from), dirs.size());
      const fs::path p = fs::path(dirs.substr(from, end - from)) / "boardsim";
      std::error_code ec;
      // `end > from` skips empty entries, which a shell would read as the current folder.
      if (end > from && fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return fs::absolute(p).string();
      from = end + 1;
    }
  }
  return "";
}

int task_main(int argc, char** argv) {
  if (argc < 4) return refuse("--task DIR ID... or --task DIR --slice K");
  const std::string out = argv[2];
  std::vector<std::string> ids;
  if (std::string(argv[3]) == "--slice") {
    if (argc != 5) return refuse("--task DIR --slice K takes one K");
    const std::string k = argv[4];
    // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so stoul cannot throw and
    // the cast loses nothing.
    if (k.empty() || k.size() > 9 || k.find_first_not_of("0123456789") != std::string::npos)
      return refuse("--slice: expected a task index, got '" + k + "'");
    std::string why;
    ids = slice_of(out, static_cast<unsigned>(std::stoul(k)), &why);
    if (!why.empty()) return refuse(why);
  } else {
    for (int i = 3; i < argc; ++i) ids.emplace_back(argv[i]);
  }
  // An id names a folder under runs/, so one with a '/' or made of dots could lead to some other
  // folder.
  for (const auto& id : ids)
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..")
      return refuse("--task: '" + id + "' is no run id");
  return run_task(out, ids);
}

// Holds DIR/.lock while the sweep runs: a second sweep on the same folder is refused.
bool lock_folder(const std::string& out, std::string* error) {
  const std::string path = out + "/.lock";
  // The lock belongs to the open file, and a child that inherited the descriptor would keep it
  // held after this program ends. O_CLOEXEC closes it in the programs started from here.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + path;
    return false;
  }
  // LOCK_NB fails at once instead of waiting for the other sweep to end.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = "another sweep is running in " + out;
    return false;
  }
  return true;  // the descriptor stays open until the program ends
}

// Writes the command line twice: with NUL ends for read_command, so that blanks and newlines in
// arguments survive, and as a shell line for a person to repeat the run by hand.
bool write_command(const std::string& folder, const Run& run, std::string* error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string nul;
  // The NUL must be a char: appending the literal "\0" would add nothing.
  for (const auto& a : run.argv) nul += a + '\0';
  return sim::write_text_file(folder + "/" + kCommandFile, nul, error) &&
         sim::write_text_file(folder + "/command.txt", "# run in this folder\n" + shell_line(run.argv) + "\n", error);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the CLI11 parser, which knows no --task and requires a sweep file.
  if (argc > 1 && std::string(argv[1]) == "--task") return task_main(argc, argv);

  CLI::App app{"Runs a sweep file's runs of boardsim and writes one table of their results."};
  std::string file, out, engine = "local", boardsim, plot_figure, plot_against, progress_style = "auto";
  bool resume = false, list = false;
  EngineChoice e;
  app.add_option("file", file, "sweep file (YAML)")->required();
  app.add_option("--out,-o", out,
                 "output folder: runs/ID/ for each run, results.csv, results.json, summary.csv, plot.svg");
  app.add_option("--engine", engine, "where the runs run: local, parallel (GNU parallel) or slurm (a job array)")
      ->check(CLI::IsMember({"local", "parallel", "slurm"}))
      ->capture_default_str();
  // The range starts at 1, so a 0 in `jobs` can only mean that the option was not given.
  // --throttle and --tasks work the same way, and the check of Slurm's options below relies on it.
  app.add_option("--jobs,-j", e.jobs, "runs at once (local: default the number of cores; parallel: passed on)")
      ->check(CLI::Range(1u, 4096u));
  app.add_flag("--resume", resume, "go on with the sweep in --out: run only what is missing or failed");
  app.add_flag("--list", list, "print each run's id and command line, run nothing");
  app.add_option("--boardsim", boardsim, "the boardsim to run (default: beside this program, or on PATH)")
      ->check(CLI::ExistingFile);
  app.add_option("--plot-figure", plot_figure, "the figure plot.svg shows (default: the sweep file's plot)");
  app.add_option("--plot-against", plot_against, "the parameter plot.svg shows it against");
  app.add_option("--progress", progress_style, "bar, lines, none, or auto (a bar on a terminal)")
      ->check(CLI::IsMember({"auto", "bar", "lines", "none"}));
  auto* g = app.add_option_group("GNU parallel");
  g->add_option("--sshlogin", e.sshlogins, "parallel's --sshlogin (':' is this machine); repeatable");
  g->add_option("--sshloginfile", e.sshloginfile, "parallel's --sshloginfile")->check(CLI::ExistingFile);
  // Each use takes exactly one value; otherwise a vector option would also swallow the words that
  // follow it.
  g->add_option("--parallel-arg", e.parallel_args, "an argument passed on to parallel as it is; repeatable")
      ->allow_extra_args(false);
  auto* s = app.add_option_group("Slurm");
  s->add_option("--partition", e.partition, "sbatch --partition");
  s->add_option("--time", e.time, "sbatch --time, for each array task");
  s->add_option("--mem", e.mem, "sbatch --mem, for each array task");
  s->add_option("--throttle", e.throttle, "array tasks running at once (--array=...%K)")
      ->check(CLI::Range(1u, 100000u));
  s->add_option("--tasks", e.tasks, "array tasks, each running a slice of the runs (default: one a run, at most 1000)")
      ->check(CLI::Range(1u, 100000u));
  s->add_option("--poll", e.poll_seconds, "seconds between squeue polls")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  s->add_option("--sbatch-arg", e.sbatch_args, "an argument passed on to sbatch as it is; repeatable")
      ->allow_extra_args(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& err) {
    // app.exit prints the help or the error. Help gives 0, and CLI11's various error codes all
    // become 2.
    return app.exit(err) == 0 ? 0 : kUsage;
  }
  e.kind = engine == "parallel" ? EngineChoice::Kind::Parallel
           : engine == "slurm"  ? EngineChoice::Kind::Slurm
                                : EngineChoice::Kind::Local;
  // Options of another engine are refused, since ignoring them would hide that they have no
  // effect.
  if ((!e.sshlogins.empty() || !e.sshloginfile.empty() || !e.parallel_args.empty()) &&
      e.kind != EngineChoice::Kind::Parallel)
    return refuse("--sshlogin, --sshloginfile and --parallel-arg are for --engine parallel");
  if ((!e.partition.empty() || !e.time.empty() || !e.mem.empty() || e.throttle || e.tasks || !e.sbatch_args.empty()) &&
      e.kind != EngineChoice::Kind::Slurm)
    return refuse("--partition, --time, --mem, --throttle, --tasks and --sbatch-arg are for --engine slurm");
  // True when exactly one of the two is given.
  if (plot_figure.empty() != plot_against.empty()) return refuse("give --plot-figure and --plot-against together");

  const std::string self = self_path();
  if (boardsim.empty()) boardsim = find_boardsim(self);
  if (boardsim.empty()) return refuse("boardsim is neither beside this program nor on PATH: give --boardsim PATH");
  // Each run starts in its own folder, where a relative path would point elsewhere.
  boardsim = fs::absolute(boardsim).lexically_normal().string();

  SweepFile sweep;
  Plan plan;
  try {
    sweep = load_sweep_file(file);
    plan = expand(sweep, boardsim);
  } catch (const LoadError& err) {
    // The message already begins with FILE:LINE, so it is printed without the program's name.
    std::fprintf(stderr, "%s\n", err.what());
    return kUsage;
  }
  PlotChoice choice = sweep.plot;
  if (!plot_figure.empty()) choice = {plot_figure, plot_against, 0};
  // Checked before anything runs, so that a misspelt name does not show up only when the runs are
  // done.
  if (!choice.figure.empty()) {
    bool figure = false, against = false;
    for (const auto& f : sweep.collect) figure |= f.name == choice.figure;
    // The seed cannot be an axis: a group merges the runs that differ only in their seed, so it
    // has no single seed value.
    for (const auto& p : plan.parameters) against |= p == choice.against && p != "seed";
    const std::string where = choice.line ? sweep.file + ":" + std::to_string(choice.line) + ": plot: " : "";
    if (!figure) return refuse(where + "'" + choice.figure + "' is not a figure the sweep collects");
    if (!against)
      return refuse(where + "'" + choice.against + "' is not a parameter of the sweep (other than the seed)");
  } else {
    // Without a choice, the first collected figure is plotted against the first parameter other
    // than the seed. If there is none, `choice.figure` stays empty and no plot is written.
    for (const auto& p : plan.parameters)
      if (p != "seed") {
        choice.figure = sweep.collect.front().name;
        choice.against = p;
        break;
      }
  }

  // Comes before the check of --out, so listing needs no folder and creates none.
  if (list) {
    for (const auto& r : plan.runs) std::printf("%s  %s\n", r.id.c_str(), shell_line(r.argv).c_str());
    return 0;
  }
  if (out.empty()) return refuse("--out DIR is required");
  std::string out_given = out;  // for what is said at the end
  while (out_given.size() > 1 && out_given.back() == '/') out_given.pop_back();
  std::error_code ec;
  // run_engine needs an absolute path. Normalizing keeps a trailing '/', which is then stripped,
  // except from "/" itself.
  out = fs::absolute(out).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // An empty runs/ does not count, so a start that stopped before writing any run can be repeated
  // without --resume.
  const bool had_runs = fs::exists(out + "/runs", ec) && !fs::is_empty(out + "/runs", ec);
  if (had_runs && !resume) return refuse(out + " holds a sweep already: --resume to go on with it, or another --out");
  fs::create_directories(out + "/runs", ec);
  if (ec) return refuse("cannot make " + out + "/runs: " + ec.message());
  std::string why;
  // The folder must exist first, as the lock file lives in it; the sweep's own files are written
  // only once the lock is held.
  if (!lock_folder(out, &why)) return refuse(why);
  std::string sweep_text;
  {
    // The text is read whole and the file closed before sweep.yaml is written, so FILE may be that
    // very copy in the output folder.
    std::ifstream in(file, std::ios::binary);
    sweep_text.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!sim::write_text_file(out + "/sweep.yaml", sweep_text, &why)) return refuse(why);

  Provenance prov;
  prov.boardsim = boardsim;
  prov.version = SWEEP_SIMULATOR_VERSION;
  // Hashing comes before the runs, so an unreadable simulator or image stops the sweep before any
  // run starts.
  if (const auto h = sha256_file(boardsim, &why))
    prov.boardsim_sha256 = *h;
  else
    return refuse(why);
  for (const auto& img : plan.images) {
    const auto h = sha256_file(img, &why);
    if (!h) return refuse(why);
    prov.images.emplace_back(img, *h);
  }

  // What to run: every run, or on --resume those with no status or one that failed.
  std::vector<std::string> pending;
  for (const auto& r : plan.runs) {
    const std::string folder = out + "/runs/" + r.id;
    if (resume) {
      const auto st = read_status(folder);
      // A cheap test first: without a status, after a signal or with an exit code not accepted,
      // the run goes again and no result file is read.
      if (st && !st->signal && sweep.accept.count(st->exit_code)) {
        // A table of this run alone applies the same test of `ok` as the final table. The Plan is
        // a temporary, so RunRow::run must not be followed after this statement.
        const Table one = build_table(sweep, Plan{plan.parameters, {r}, {}}, out, {});
        if (one.rows.front().ok) continue;  // a result already
      }
    }
    // Reached only by runs that will run; those skipped above keep their folders as they are.
    if (!write_command(folder, r, &why)) return refuse(why);
    pending.push_back(r.id);
  }
  if (resume)
    std::fprintf(stderr, "boardsim-sweep: %zu of %zu runs to run, the others have their result\n", pending.size(),
                 plan.runs.size());

  const Progress::Style style = progress_style == "bar"     ? Progress::Style::Bar
                                : progress_style == "lines" ? Progress::Style::Lines
                                : progress_style == "none"  ? Progress::Style::None
                                : isatty(2)                 ? Progress::Style::Bar
                                                            : Progress::Style::Lines;
  Progress progress(pending.size(), style);
  std::map<std::string, std::string> missing;
  // From here on a stop signal sets g_stop_signal instead of ending the program, which leaves room
  // to write the tables for the runs that did finish.
  watch_stop_signals();
  // With nothing pending no engine starts, but the tables and the plot are still written again
  // from the existing folders.
  if (!pending.empty() && !run_engine(e, out, pending, sweep.accept, self, progress, missing, &why)) return refuse(why);

  // Covers the whole plan and not just `pending`, so a resumed sweep also gets one complete table.
  // `missing` supplies the engine's reason for runs without a status.
  const Table table = build_table(sweep, plan, out, missing);
  if (!write_tables(sweep, plan, table, prov, out, &why)) return refuse(why);
  if (!choice.figure.empty() && !write_plot(sweep, plan, table, choice, out + "/plot.svg", &why)) return refuse(why);

  std::size_t bad = 0;
  for (const auto& r : table.rows) bad += !r.ok;
  std::fprintf(stderr, "boardsim-sweep: %zu runs, %zu failed; %s/results.csv, summary.csv, results.json%s\n",
               table.rows.size(), bad, out_given.c_str(), choice.figure.empty() ? "" : ", plot.svg");
  std::size_t listed = 0;
  for (const auto& r : table.rows) {
    if (r.ok) continue;
    // With 23 failures, 20 are listed, and the 21st prints "and 3 more" and ends the loop.
    if (++listed > 20) {
      std::fprintf(stderr, "  ... and %zu more in results.csv\n", bad - 20);
      break;
    }
    std::fprintf(stderr, "  failed %s: %s\n", r.run->id.c_str(), r.reason.c_str());
  }
  // A stop takes precedence over the count of failures: SIGINT, signal 2, gives 130.
  if (g_stop_signal) return 128 + g_stop_signal;
  return bad ? 1 : 0;
}
