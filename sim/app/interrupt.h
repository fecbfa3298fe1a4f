// The run's stop request: Ctrl-C (SIGINT) sets it, and the run loops of both modes and the
// debugger's wait look at it between stretches of the run.
#pragma once
#include <atomic>

namespace boardsim {

// From here on SIGINT asks the run to stop.
void catch_interrupts();
std::atomic<bool>& interrupted();

}  // namespace boardsim
