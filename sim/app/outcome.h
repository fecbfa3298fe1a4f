// The end of a boardsim run: its exit code, what failed and why, and the result files.
//   0 passed (or a plain run with no error reported), 1 an expectation failed, 2 bad usage or a
//   file that cannot be read or written, 3 a model reported an error during a plain run,
//   42 (--timeout-exit-code) a timeout ended an expectation.
#pragma once
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"

inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitModelError = 3;

struct Outputs {
  std::string junit_path, json_path;
  // Logs written during the run, checked for write errors at the end (empty path: not written).
  std::vector<std::pair<std::ostream*, std::string>> streams;
};

int finish_run(sim::Board& board, const sim::scenario::Runner& runner, const sim::scenario::Scenario* scenario,
               bool checks, bool halted, int timeout_exit_code, const Outputs& outputs);
