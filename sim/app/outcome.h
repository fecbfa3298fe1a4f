// The end of a lone board's run: its exit code (exit_code.h), what failed and why, and the
// result files.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "exit_code.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"

struct Outputs {
  std::string junit_path, json_path;
  // Logs written during the run, checked for write errors at the end (empty path: not written).
  std::vector<std::pair<std::ostream*, std::string>> streams;
};

// The run's exit code; the JSON and JUnit results record its status, a timeout's being
// `timeout_exit_code`, and the firmware's own where it ended the run (semihosting).
boardsim::ExitCode finish_run(sim::Board& board, const sim::scenario::Runner& runner,
                              const sim::scenario::Scenario* scenario, bool checks, bool halted, int timeout_exit_code,
                              const Outputs& outputs, std::optional<int> program_exit = std::nullopt);
