#!/usr/bin/env bash
# The main job: build everything, then run the firmware image on the simulated board. The node's
# console and the base station's reports are printed as they come. Extra arguments go to the
# simulator (see `build/host/sim/app/boardsim --help`); without any, a 10-second demo runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--seconds 10)
exec "$root/build/host/sim/app/boardsim" "$root/build/host/arm/firmware/sensor_node.elf" "${args[@]}"
