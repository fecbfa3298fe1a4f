// boardsim's exit codes, one set for a lone board and a fleet (README, "Exit codes").
#pragma once

namespace boardsim {

enum class ExitCode : int {
  Passed = 0,      // every step and check passed, or a run with no error reported by a model
  Failed = 1,      // an expectation failed
  Usage = 2,       // bad usage or input, a file that cannot be read or written
  ModelError = 3,  // a plain run (one board or a fleet) in which a model reported an error or a core halted
  TimedOut = 42,   // a timeout ended an expectation; --timeout-exit-code chooses the status
  // A signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE) or the debugger's kill stopped the run: the
  // status is 128 plus the signal (interrupt.h), 130 for Ctrl-C.
  Interrupted = 130,
};

// The process's exit status for `code`: a timeout's is the one --timeout-exit-code chose, an
// interruption's the one its signal gives.
constexpr int exit_status(ExitCode code, int timeout_status = static_cast<int>(ExitCode::TimedOut),
                          int interrupted_status = static_cast<int>(ExitCode::Interrupted)) {
  return code == ExitCode::TimedOut      ? timeout_status
         : code == ExitCode::Interrupted ? interrupted_status
                                         : static_cast<int>(code);
}

}  // namespace boardsim
