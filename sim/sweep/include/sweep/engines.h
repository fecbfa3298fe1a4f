// The engines that run a sweep's runs: this machine's cores, GNU parallel (here or over ssh), or a
// Slurm job array. Each run's folder holds its command line; whatever runs it (this program's
// pool, or this program started by parallel or by Slurm as a task) writes the run's status there
// when it ends, so the table reads the same files whichever engine ran them.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim::sweep {

struct EngineChoice {
  enum class Kind { Local, Parallel, Slurm };
  Kind kind = Kind::Local;
  unsigned jobs = 0;  // 0: local, the number of cores; parallel, its own default
  // GNU parallel
  std::vector<std::string> sshlogins;
  std::string sshloginfile;
  std::vector<std::string> parallel_args;
  // Slurm
  std::string partition, time, mem;
  unsigned throttle = 0;  // tasks running at once; 0: as many as Slurm lets
  unsigned tasks = 0;     // array tasks, each a slice of the runs; 0: one per run, at most 1000
  double poll_seconds = 5;
  std::vector<std::string> sbatch_args;
};

// Progress on stderr: a bar on a terminal, plain lines otherwise, or nothing.
class Progress {
 public:
  enum class Style { Bar, Lines, None };
  Progress(std::size_t total, Style style);
  void update(std::size_t done, std::size_t failed);
  void finish();

 private:
  std::size_t total_, done_ = 0, failed_ = 0, shown_ = 0;
  Style style_;
  double started_;
  bool drawn_ = false;
};

// Runs the runs `pending` (ids) of the sweep in `out` (an absolute path) with the engine chosen;
// `accept` are the exit codes that count as results (for the progress' count of failures), `self`
// is this program. False with `error` when the engine could not be started. `missing`
// gets the engine's word on a run that wrote no status.
bool run_engine(const EngineChoice& engine, const std::string& out, const std::vector<std::string>& pending,
                const std::set<int>& accept, const std::string& self, Progress& progress,
                std::map<std::string, std::string>& missing, std::string* error);

// A task of parallel or Slurm: runs the given runs of `out` one after another. Returns the exit
// status: 0 when each ran (whatever its own result), 2 when a run's folder cannot be read, 128+N
// when signal N stopped it.
int run_task(const std::string& out, const std::vector<std::string>& ids);
// The runs of Slurm array task `index`, from the slices the sweep wrote.
std::vector<std::string> slice_of(const std::string& out, unsigned index, std::string* error);

// The folder of a run, emptied of what an earlier try left; its command line, or empty with `error`.
std::vector<std::string> prepare_run(const std::string& folder, std::string* error);

}  // namespace sim::sweep
