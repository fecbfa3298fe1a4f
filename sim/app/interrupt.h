// The run's stop request: SIGINT (Ctrl-C), SIGTERM (what timeout, CI cancellation, systemd and
// docker stop send), SIGHUP (the terminal gone) and SIGPIPE (a reader of an output gone) set it,
// and the run loops of both modes, the pacer and the debugger's wait look at it between
// stretches of the run. The run then ends as it would at its end: every output is completed
// and the result files say "interrupted".
#pragma once
#include <atomic>
#include <string>

namespace boardsim {

// From here on the four signals ask the run to stop (each one again only sets the request).
void catch_interrupts();
std::atomic<bool>& interrupted();

// The debugger's kill: a stop request from the debugger, as a native debugger's SIGKILL.
void interrupt_by_debugger();

// The first signal that asked for the stop (SIGKILL for the debugger's kill); 0 when none did.
int interrupt_signal();
// What asked for the stop: "SIGTERM", "the debugger's kill"; "" when nothing did.
std::string interrupt_cause();
// The exit status of an interrupted run: 128 plus the signal, as a shell shows a process that
// signal ended (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP, 141 for SIGPIPE, 137 for the
// debugger's kill).
int interrupted_status();

}  // namespace boardsim
