#!/usr/bin/env bash
# Builds everything and runs every test: host unit tests of the firmware logic, the simulator's
# own tests, and the system tests that boot the real ARM image on the simulated board.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root"
ctest --preset host -j"$(nproc)" "$@"
