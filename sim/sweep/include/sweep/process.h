// Child processes, started from argument arrays and never through a shell: the runs of a sweep,
// each in its own folder, and the engines' programs (parallel, sbatch, squeue) whose output is read.
#pragma once
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::sweep {

// How a run ended, as its status file keeps it.
struct Status {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  double wall_seconds = 0;
};

// The status file in a run's folder, written when the run has ended (and only then), by a rename.
inline constexpr const char* kStatusFile = "status";
// The run's command line, one argument after another each ended by a NUL byte.
inline constexpr const char* kCommandFile = "command";
// Its stdout and stderr.
inline constexpr const char* kStdoutFile = "stdout.txt";
inline constexpr const char* kStderrFile = "stderr.txt";

std::optional<Status> read_status(const std::string& run_folder);
bool write_status(const std::string& run_folder, const Status& s, std::string* error);
// The command line a run's folder holds, or nullopt with `error`.
std::optional<std::vector<std::string>> read_command(const std::string& run_folder, std::string* error);

// Set by a handler of SIGINT, SIGTERM and SIGHUP (watch_stop_signals): the signal, 0 while none came.
extern volatile std::sig_atomic_t g_stop_signal;
// Installs that handler, without SA_RESTART so that a wait ends when a signal comes.
void watch_stop_signals();

// Runs at most `jobs` runs at a time. `start(i)` gives run i's folder and command line; `done(i,
// status)` is called as each ends (from this thread). Once a stop signal comes no new run starts
// and those under way get SIGTERM; returns when every started run has ended.
void run_pool(std::size_t count, unsigned jobs,
              const std::function<std::pair<std::string, std::vector<std::string>>(std::size_t)>& start,
              const std::function<void(std::size_t, const Status&)>& done);

// A program run to its end with its stdout and stderr read (looked up on PATH). nullopt with
// `error` when it cannot be started.
struct Captured {
  int exit_code = -1;
  int signal = 0;
  std::string out, err;
};
std::optional<Captured> capture(const std::vector<std::string>& argv, std::string* error);

// Starts a program (looked up on PATH) in a process group of its own, with stdout and stderr to
// `log`; returns its pid, or -1 with `error`.
int spawn(const std::vector<std::string>& argv, const std::string& log, std::string* error);
// Whether `pid` has ended, without waiting; its status when it has.
std::optional<Status> poll_child(int pid);

}  // namespace sim::sweep
