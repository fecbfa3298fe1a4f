#!/usr/bin/env bash
# What the energy account costs in simulator speed: runs the firmware with and without --energy,
# alternating (so load from elsewhere on the machine falls on both alike), and prints the median
# simulated seconds per wall second of each and their ratio.
#   [ELF=image.elf] scripts/energy_speed.sh [SECONDS [PAIRS]]   (defaults: 100 simulated seconds, 5 pairs)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-100}
pairs=${2:-5}
sim=build/host/sim/app/boardsim
elf=${ELF:-build/host/arm/firmware/sensor_node.elf}  # ELF=... measures another image
[[ -x $sim && -f $elf ]] || { echo "energy_speed: build first (cmake --build --preset host)" >&2; exit 2; }
speed() {
  "$sim" "$elf" --seconds "$seconds" --quiet --stats "$@" 2>&1 >/dev/null |
    sed -nE 's/.* ([0-9.]+) simulated s per wall s.*/\1/p'
}
without=() with=()
for _ in $(seq "$pairs"); do
  without+=("$(speed)")
  with+=("$(speed --energy)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
a=$(median "${without[@]}")
b=$(median "${with[@]}")
echo "without --energy: ${without[*]} (median $a simulated s per wall s)"
echo "with --energy:    ${with[*]} (median $b)"
awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio with/without: %.3f (cost %.1f %%)\n", b / a, 100 * (1 - b / a)}'
