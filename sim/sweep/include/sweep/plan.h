// A sweep expanded into its runs: each with its parameters, a stable id and the exact command
// line it runs with, in the order the table lists them.
#pragma once
#include <string>
#include <vector>

#include "sweep/sweep_file.h"

namespace sim::sweep {

struct Run {
  std::string id;                   // the parameters as far as they fit, and a hash of the command line
  std::vector<std::string> values;  // one per Plan::parameters, as written; "" where not given
  // boardsim and its arguments. Result files are named relative to the run's own folder, where
  // it runs, so the line is the same whatever the sweep's output folder.
  std::vector<std::string> argv;
  bool fleet = false;
};

struct Plan {
  std::vector<std::string> parameters;  // the table's parameter columns
  std::vector<Run> runs;
  std::vector<std::string> images;  // every image a run uses, once, as the command lines name them
};

// The runs of `sweep`, run with the boardsim at `boardsim`. Throws LoadError at the line of what
// a run cannot take: an option of the other mode (a fleet's option for a lone board), a figure
// its kind of run does not write, or two runs that are the same.
Plan expand(const SweepFile& sweep, const std::string& boardsim);

// `arg` as one word for a POSIX shell: as it is when it holds only safe characters, in single
// quotes otherwise.
std::string shell_word(const std::string& arg);
// The words of `argv` joined by blanks, each quoted as it needs.
std::string shell_line(const std::vector<std::string>& argv);

}  // namespace sim::sweep
