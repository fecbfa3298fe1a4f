// boardsim's exit codes, one set for a lone board and a fleet (README, "Exit codes").
#pragma once

namespace boardsim {

enum class ExitCode : int {
  Passed = 0,      // every step and check passed, or a run with no error reported by a model
  Failed = 1,      // an expectation failed; in a fleet, a node's core halted
  Usage = 2,       // bad usage or input, a file that cannot be read or written
  ModelError = 3,  // a plain run of one board in which a model reported an error or the core halted
  TimedOut = 42,   // a timeout ended an expectation; --timeout-exit-code chooses the status
};

// The process's exit status for `code`: a timeout's is the one --timeout-exit-code chose.
constexpr int exit_status(ExitCode code, int timeout_status = static_cast<int>(ExitCode::TimedOut)) {
  return code == ExitCode::TimedOut ? timeout_status : static_cast<int>(code);
}

}  // namespace boardsim
