#!/usr/bin/env bash
# Builds everything and runs every test: host unit tests of the firmware logic, the simulator's
# own tests, the system tests that boot the real ARM image on the simulated board, and (only when
# no ctest arguments are given) a short run of each fuzz target and the fleet's threads under
# ThreadSanitizer, and the sweeps on a single-host Slurm started for the test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root"
ctest --preset host -j"$(nproc)" "$@"
# The fuzz targets, a few seconds each (clang is installed by setup.sh).
ctest_fuzz() { cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j6 && ctest --preset fuzz -j4; }
# The tests of the fleet's host threads under ThreadSanitizer: under a minute on two cores, the
# build included.
ctest_tsan() { cmake --preset tsan >/dev/null && cmake --build --preset tsan -j"$(nproc)" && ctest --preset tsan -j2; }
# boardsim-sweep's engines on Slurm: the test starts munged, slurmctld and slurmd of its own (as
# root; it is skipped otherwise) and stops them; about 35 s on two cores.
ctest_slurm() { ctest --preset slurm; }
if [ $# -eq 0 ]; then
  ctest_fuzz
  ctest_tsan
  ctest_slurm
fi
