#!/usr/bin/env bash
# Builds everything and runs every test: host unit tests of the firmware logic, the simulator's
# own tests, the system tests that boot the real ARM image on the simulated board, and a short run
# of each fuzz target (only when no ctest arguments are given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root"
ctest --preset host -j"$(nproc)" "$@"
# The fuzz targets, a few seconds each (clang is installed by setup.sh).
ctest_fuzz() { cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j6 && ctest --preset fuzz -j4; }
if [ $# -eq 0 ]; then ctest_fuzz; fi
