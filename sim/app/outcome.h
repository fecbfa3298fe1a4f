// The end of a run, for both modes: the verdict that the exit status and every result file
// state, and the result files, each written whatever became of the others. A lone board's
// verdict comes from its checks or its models (judge_board_run).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "exit_code.h"
#include "scenario/results.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"

namespace boardsim {

// What a run came to, in the order that decides it: an output that could not be written
// ("failed", 2), a stop request ("interrupted", 128 + the signal), then what the checks or the
// models said ("failed" 1, "timed out" 42, "model error" 3, "passed" 0).
struct Verdict {
  ExitCode code = ExitCode::Passed;
  std::string result = "passed";           // "passed", "failed", "timed out", "model error", "interrupted"
  int status = 0;                          // the process's exit status
  std::vector<std::string> output_errors;  // each output that could not be written, and why

  // The run was stopped by a signal or the debugger (interrupt.h), whatever it came to so far.
  void interrupted();
  // An output failed: the run has failed, with exit status 2, whatever it came to before.
  void output_failed(std::string why);
  // The firmware ended the run itself (semihosting): its status is the exit status, a failure
  // unless 0, whatever the checks or the models said.
  void program_exited(int exit_status);
};

// A file written at the end from the verdict, which the writing of the others may still change.
struct ResultFile {
  std::string option;  // the option that asked for it, in messages
  std::string path;    // empty: not asked for
  std::function<std::string(const Verdict&)> text;
};

// Writes every file asked for. One that cannot be written is said on stderr and fails the
// verdict; those written before it are written again, so that each file states the final
// verdict and its exit status.
void write_results(const std::vector<ResultFile>& files, Verdict& verdict);

// A lone board's run as its checks or its models left it: the verdict before any output is
// looked at, and the steps the files list. Says on stderr what failed and why.
struct BoardOutcome {
  Verdict verdict;
  sim::scenario::RunSummary summary;  // its result and exit code are filled from the final verdict
  std::vector<sim::scenario::StepResult> steps;
};
BoardOutcome judge_board_run(sim::Board& board, const sim::scenario::Runner& runner,
                             const sim::scenario::Scenario* scenario, bool checks, bool halted, bool interrupted,
                             int timeout_exit_code);

// The JUnit XML and JSON summary of a lone board's run, as `verdict` finally has it: an output
// that failed is one more failed step, "write the outputs".
std::string board_junit(const BoardOutcome& outcome, const Verdict& verdict);
std::string board_json(const BoardOutcome& outcome, const Verdict& verdict);

}  // namespace boardsim
