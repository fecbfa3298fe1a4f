// boardsim's fleet mode: many nodes on one air (--nodes N with N > 1, or --fleet FILE).
#pragma once
#include <optional>

namespace boardsim {

// The exit code of a fleet run when the arguments ask for one; nullopt for a single-node run.
std::optional<int> maybe_run_fleet(int argc, char** argv);

}  // namespace boardsim
