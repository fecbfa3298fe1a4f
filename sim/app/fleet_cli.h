// boardsim's fleet mode: many nodes on one air (--nodes N with N > 1, or --fleet FILE).
#pragma once
#include "exit_code.h"
#include "options.h"

namespace boardsim {

// Runs the fleet the options describe (their mode is Mode::Fleet); the exit status.
int run_fleet(const Options& options);

}  // namespace boardsim
