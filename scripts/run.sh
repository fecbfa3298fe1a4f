#!/usr/bin/env bash
# The main job: build everything, then run the firmware image on the simulated board. The node's
# console and the base station's reports are printed as they come. Extra arguments go to the
# simulator (see `build/host/sim/app/boardsim --help`); without any, a 10-second demo runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
sim=("$root/build/host/sim/app/boardsim" "$root/build/host/arm/firmware/sensor_node.elf")
if [ $# -gt 0 ]; then
  exec "${sim[@]}" "$@"
fi
"${sim[@]}" --seconds 10
echo "(demo over after 10 simulated seconds; to run on until Ctrl-C: bash scripts/run.sh --seconds 0)"
