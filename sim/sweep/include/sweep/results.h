// One result of a sweep: a row per run (parameters, exit code, figures, wall time), a summary of
// each group of runs that differ only in their seed, the runs that failed with their reason, and
// a plot of one figure against one parameter.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sweep/plan.h"
#include "sweep/sweep_file.h"

namespace sim::sweep {

struct RunRow {
  const Run* run = nullptr;
  bool ran = false;  // a status was written
  int exit_code = -1;
  int signal = 0;
  double wall_seconds = 0;
  bool ok = false;                                  // counted in the summary
  std::string reason;                               // why not, for a run that failed
  std::vector<std::optional<std::string>> figures;  // by SweepFile::collect, as the files write them
};

struct Stats {
  std::size_t n = 0;
  double mean = 0, min = 0, max = 0;
  std::optional<double> standard_error;  // none for one run
};

struct Group {
  std::vector<std::string> values;  // the parameters but the seed ("" for the seed's column)
  std::vector<std::size_t> rows;    // indices into Table::rows
  std::size_t failed = 0;
  std::vector<std::optional<Stats>> figures;  // none where a value of a run that counts is no number
};

// What the table records of where its runs come from.
struct Provenance {
  std::string boardsim, boardsim_sha256, version;
  std::vector<std::pair<std::string, std::string>> images;  // path, SHA-256
};

struct Table {
  std::vector<RunRow> rows;
  std::vector<Group> groups;
};

// The rows of every run in `plan` from its folder under `out`/runs; `missing` says why a run
// with no status did not end (the engine's word), keyed by id.
Table build_table(const SweepFile& sweep, const Plan& plan, const std::string& out,
                  const std::map<std::string, std::string>& missing);

// Writes results.csv, results.json and summary.csv into `out`; false with `error` when one
// cannot be written.
bool write_tables(const SweepFile& sweep, const Plan& plan, const Table& table, const Provenance& provenance,
                  const std::string& out, std::string* error);

// Writes `path` (SVG): the figure's mean over each group against the parameter, the standard
// error as bars, a line for each combination of the other parameters. False with `error` when
// the choice names no figure or parameter of the sweep, or the file cannot be written.
bool write_plot(const SweepFile& sweep, const Plan& plan, const Table& table, const PlotChoice& choice,
                const std::string& path, std::string* error);

// What an exit code means, as a failed run's reason gives it.
std::string exit_meaning(int exit_code);

}  // namespace sim::sweep
