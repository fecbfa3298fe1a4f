#!/usr/bin/env bash
# The engine's speed on busy code and a fleet's against real time (a benchmark, not a test):
#   bash scripts/engine_bench.sh [--setup] [--baseline OTHER_BOARDSIM] [--only engine|fleet] [--runs N]
# Engine: the workloads of bench/engine (CRC32, integer matrices, a float loop, memcpy, a store
# loop, all five in one image) built once for this simulator's board and once for QEMU's
# mps2-an386, run on both; prints MIPS (instructions counted by boardsim, the wall time less the
# start-up an empty image takes, best of --runs), the checksums (which must agree) and the
# ratios. Fleet: 1, 10, 50 and 100 nodes for 30 simulated s (FLEET_SECONDS), each a process of
# its own, as simulated s per wall s and peak resident memory (FLEET_THREADS=K gives --threads K).
# --baseline runs another boardsim the same way in the same run (a build of main, say), for
# before/after ratios. --setup installs QEMU (qemu-system-arm) with apt-get; the default test
# suite never needs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sim="$root/build/host/sim/app/boardsim"
fw="$root/build/host/arm/firmware/sensor_node.elf"
baseline="" only="" runs=3 setup=0
fleet_seconds="${FLEET_SECONDS:-30}"
fleet_threads="${FLEET_THREADS:-}"  # empty: each boardsim's default
while [ $# -gt 0 ]; do
  case "$1" in
    --setup) setup=1 ;;
    --baseline) baseline="${2:?--baseline needs a boardsim}"; shift ;;
    --only) only="${2:?--only needs engine or fleet}"; shift ;;
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    *) echo "engine_bench: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
case "$only" in "" | engine | fleet) ;; *) echo "engine_bench: --only takes engine or fleet" >&2; exit 2 ;; esac
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "engine_bench: --runs takes a whole number from 1" >&2; exit 2; }
[ -x "$sim" ] || { echo "engine_bench: no simulator at $sim (bash scripts/build.sh)" >&2; exit 2; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "engine_bench: no program at $baseline" >&2; exit 2; }
if [ "$setup" = 1 ] && ! command -v qemu-system-arm >/dev/null; then
  apt-get update -qq && apt-get install -y -qq qemu-system-arm >/dev/null
fi

out="$root/build/bench"
mkdir -p "$out"
src="$root/bench/engine"
names=(all crc32 matmul float memcpy store)  # WORKLOAD 0..5; 9 starts and exits

build_images() {
  local flags=(-std=c++20 -O2 -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -ffreestanding
    -fno-builtin -fno-exceptions -fno-rtti -fno-tree-loop-distribute-patterns)
  arm-none-eabi-gcc -c -mcpu=cortex-m4 -mthumb "$src/start.S" -o "$out/start.o"
  for w in 0 1 2 3 4 5 9; do
    arm-none-eabi-g++ -c -DWORKLOAD=$w "${flags[@]}" "$src/workloads.cpp" -o "$out/w$w.o"
    for board in stm32l432 mps2_an386; do
      arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -nostdlib -L"$src" -T "$src/$board.ld" "$out/w$w.o" "$out/start.o" \
        -o "$out/w$w.$board.elf"
    done
  done
}

now() { date +%s.%N; }

# Best wall time of N runs of a command, its output kept in $out/last.
best_of() {
  local best="" t0 t1 t
  for ((i = 0; i < runs; i++)); do
    t0=$(now)
    "$@" >"$out/last" 2>&1 || { cat "$out/last" >&2; echo "engine_bench: '$*' failed" >&2; exit 1; }
    t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

ours() { "$1" "$out/w$2.stm32l432.elf" --semihosting --seconds 0 --stats --quiet; }
qemu() {
  qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none -semihosting \
    -icount shift=0,align=off,sleep=off -kernel "$out/w$1.mps2_an386.elf"
}
checksums() { grep -E '^[a-z0-9]+ [0-9a-f]{8}$' "$out/last" | tr '\n' ' '; }

engine() {
  build_images
  local have_qemu=1
  command -v qemu-system-arm >/dev/null || { have_qemu=0; echo "(no qemu-system-arm: --setup installs it)"; }
  local start_ours start_base="" start_qemu=""
  start_ours=$(best_of ours "$sim" 9)
  [ -z "$baseline" ] || start_base=$(best_of ours "$baseline" 9)
  [ $have_qemu = 0 ] || start_qemu=$(best_of qemu 9)
  printf "%-8s %12s %10s %10s %10s %10s %10s\n" workload instructions ours baseline qemu "ours/base" "ours/qemu"
  for w in 1 2 3 4 5 0; do
    local t n mips sums base_mips="-" qemu_mips="-" r_base="-" r_qemu="-"
    t=$(best_of ours "$sim" $w)
    n=$(sed -nE 's/.* ([0-9]+) instructions, wall.*/\1/p' "$out/last")
    sums=$(checksums)
    mips=$(echo "$n / ($t - $start_ours) / 1000000" | bc -l)
    if [ -n "$baseline" ]; then
      t=$(best_of ours "$baseline" $w)
      [ "$(checksums)" = "$sums" ] || { echo "engine_bench: the baseline's checksums differ: $(checksums)" >&2; exit 1; }
      base_mips=$(echo "$n / ($t - $start_base) / 1000000" | bc -l)
      r_base=$(printf "%.2fx" "$(echo "$mips / $base_mips" | bc -l)")
      base_mips=$(printf "%.0f" "$base_mips")
    fi
    if [ $have_qemu = 1 ]; then
      t=$(best_of qemu $w)
      [ "$(checksums)" = "$sums" ] || { echo "engine_bench: QEMU's checksums differ: $(checksums) against $sums" >&2; exit 1; }
      qemu_mips=$(echo "$n / ($t - $start_qemu) / 1000000" | bc -l)
      r_qemu=$(printf "%.2f" "$(echo "$mips / $qemu_mips" | bc -l)")
      qemu_mips=$(printf "%.0f" "$qemu_mips")
    fi
    printf "%-8s %12s %10.0f %10s %10s %10s %10s\n" "${names[$w]}" "$n" "$mips" "$base_mips" "$qemu_mips" "$r_base" "$r_qemu"
  done
  echo "(MIPS; checksums agree on every engine; start-up subtracted: ours ${start_ours}s${start_qemu:+, qemu ${start_qemu}s})"
}

# One fleet as a process of its own: "simulated-per-wall peak-KiB". Exit 3 is a run that went
# to its end with a model's error reported (the firmware's, as at 50 nodes: the table says so).
fleet_run() {  # BOARDSIM NODES
  local t0 t1 rss rc=0
  t0=$(now)
  /usr/bin/time -f "%M" -o "$out/rss" "$1" "$fw" --nodes "$2" --seconds "$fleet_seconds" \
    $([ "$2" -gt 1 ] && [ -n "$fleet_threads" ] && echo --threads "$fleet_threads") --quiet >/dev/null 2>"$out/last" || rc=$?
  t1=$(now)
  if [ $rc != 0 ] && [ $rc != 3 ]; then
    cat "$out/last" >&2
    echo "engine_bench: the fleet of $2 failed ($rc)" >&2
    exit 1
  fi
  rss=$(grep -E '^[0-9]+$' "$out/rss" | tail -1)
  echo "$(echo "$fleet_seconds / ($t1 - $t0)" | bc -l) $rss $rc"
}

fleet() {
  echo "fleet: $fleet_seconds simulated s, threads: ${fleet_threads:-the default} ($(nproc) cores)"
  printf "%6s %12s %10s %12s %10s %10s %s\n" nodes "ours x real" "peak MB" "baseline x" "peak MB" "ours/base" "exit"
  for n in 1 10 50 100; do
    local a a_rss a_rc b="" b_rss b_rc ratio="-" base_x="-" base_mb="-"
    read -r a a_rss a_rc < <(fleet_run "$sim" $n)
    [ -n "$a" ] || exit 1
    if [ -n "$baseline" ]; then
      read -r b b_rss b_rc < <(fleet_run "$baseline" $n)
      [ -n "$b" ] || exit 1
      base_x=$(printf "%.1f" "$b")
      base_mb=$(printf "%.0f" "$(echo "$b_rss / 1024" | bc -l)")
      ratio=$(printf "%.2fx" "$(echo "$a / $b" | bc -l)")
    fi
    printf "%6s %12.1f %10.0f %12s %10s %10s %s\n" $n "$a" "$(echo "$a_rss / 1024" | bc -l)" "$base_x" "$base_mb" \
      "$ratio" "$a_rc${b_rc:+/$b_rc}"
  done
  echo "(exit 3: the run went to its end and a model reported an error, the firmware's)"
}

[ "$only" = fleet ] || engine
[ "$only" = engine ] || fleet
