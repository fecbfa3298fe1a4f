#!/usr/bin/env bash
# Records what a run shows, to compare two builds of the simulator byte for byte (a refactor
# must leave every file the same): the console with times, the SPI and air logs, the model
# reports, instruction counts and the energy JSON of a 10 s run, the same with the idle skip
# off, and a fleet's consoles and figures.
#   bash scripts/behaviour_snapshot.sh OUTDIR [BUILD_DIR]
# Then: diff -r OLD NEW
# SNAPSHOT_ARGS adds options to every run (e.g. SNAPSHOT_ARGS="--timing instructions").
set -euo pipefail
out="${1:?usage: behaviour_snapshot.sh OUTDIR [BUILD_DIR]}"
build="${2:-$(cd "$(dirname "$0")/.." && pwd)/build/host}"
sim="$build/sim/app/boardsim"
elf="$build/arm/firmware/sensor_node.elf"
[ -x "$sim" ] || { echo "behaviour_snapshot: no simulator at $sim" >&2; exit 2; }
mkdir -p "$out"
# Wall-clock figures differ from run to run; keep the simulated ones.
simulated_only() { grep -vE 'wall|per wall|MIPS|speed|VmRSS|resident|host time|ms/s' || true; }

run() {  # NAME ARGS...
  local name="$1"; shift
  local rc=0
  # shellcheck disable=SC2086  # the extra options are words
  "$sim" "$elf" "$@" ${SNAPSHOT_ARGS:-} >"$out/$name.stdout" 2>"$out/$name.stderr" || rc=$?
  echo "$rc" >"$out/$name.rc"
}

run plain --seconds 10 --timestamps --raw --spi-log "$out/plain.spi" --air-log "$out/plain.air" \
  --energy --energy-json "$out/plain.energy.json" --json "$out/plain.json" --stats --report all
run noff --seconds 10 --timestamps --raw --no-fast-forward --spi-log "$out/noff.spi" --stats
run faults --seconds 6 --timestamps --fault no-ack@2s+1s --fault air-loss:0.5@3s+2s --loss 0.1 --seed 7 \
  --base-send 1.5:hello --air-log "$out/faults.air" --stats
run fleet --nodes 6 --seconds 5 --threads 3 --console all --timestamps --fleet-json "$out/fleet.json" --stats
run fleet1 --nodes 6 --seconds 5 --threads 1 --console all --timestamps --fleet-json "$out/fleet1.json"
for f in "$out"/*.stdout "$out"/*.stderr; do
  simulated_only <"$f" >"$f.tmp"; mv "$f.tmp" "$f"
done
# The JSON's wall figures too.
for f in "$out"/*.json; do
  sed -E -i 's/"(wall[a-z_]*|simulated_per_wall|mips|speed[a-z_]*|vmrss[a-z_]*)": *[0-9.e+-]+/"\1": X/g' "$f"
done
echo "behaviour snapshot in $out"
