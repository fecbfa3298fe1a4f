#!/usr/bin/env bash
# A single-host Slurm from Debian's packages (munged, slurmctld and slurmd on a generated
# configuration, no cgroups), started here for this test alone and stopped at its end: every
# example sweep and a small one run on it as a job array, and their tables must equal those of
# the local engine and of GNU parallel (wall times aside).
#   ctest --preset slurm      (as root: the daemons run as root)
# Arguments: boardsim-sweep, the source folder, then the sweep files.
set -euo pipefail
sweep="$1"
source_dir="$2"
shift 2

if [ "$(id -u)" -ne 0 ]; then
  echo "slurm test: skipped, it runs Slurm's daemons as root (run it as root)"
  exit 77
fi
for tool in munged slurmctld slurmd sbatch squeue scancel sinfo parallel; do
  command -v "$tool" >/dev/null || { echo "slurm test: no $tool; scripts/setup.sh installs it" >&2; exit 1; }
done

work="$(mktemp -d /tmp/sweep-slurm.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/log/*; do echo "== $log"; tail -20 "$log"; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # ctest's time limit: the daemons still stop

mkdir -p "$work"/{munge,state,spool,log,out}
chmod 700 "$work/munge"
head -c 1024 /dev/urandom > "$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
munged -F -f --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/seed" --log-file="$work/log/munged.log" \
  >"$work/log/munged.out" 2>&1 &
pids+=($!)

# Two free ports on the loopback, both held open while they are chosen so that they differ.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
host="$(hostname -s)"
node="$(slurmd -C | head -1)"  # NodeName=HOST CPUs=... as the hardware is
cat > "$work/slurm.conf" <<CONF
ClusterName=sweeptest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
ReturnToService=2
MailProg=/bin/true
KillWait=5
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=sweep Nodes=$host Default=YES MaxTime=30 State=UP
CONF
export SLURM_CONF="$work/slurm.conf"
for _ in $(seq 50); do [ -S "$work/munge/socket" ] && break; sleep 0.1; done
slurmctld -D -f "$SLURM_CONF" >"$work/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >"$work/log/slurmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  [ "$(sinfo -h -o %t 2>/dev/null)" = "idle" ] && break
  sleep 0.1
done
[ "$(sinfo -h -o %t)" = "idle" ] || { echo "slurm test: the node did not come up" >&2; exit 1; }

# A table without its wall times.
table() {
  sed 's/,[^,]*$//' "$1/results.csv"
  sed 's/"wall_seconds": [0-9.]*//' "$1/results.json"
  cat "$1/summary.csv"
}

cat > "$work/small.yaml" <<SWEEP
name: small
image: $source_dir/build/host/arm/firmware/sensor_node.elf
seconds: 3
options: [--quiet]
vary:
  loss: [0, 0.5]
seeds: 3
collect: [packets received, average current, result]
SWEEP

status=0
for file in "$work/small.yaml" "$@"; do
  name="$(basename "$file" .yaml)"
  out="$work/out/$name"
  "$sweep" "$file" --out "$out-local" --jobs 2 --progress none 2>"$work/log/$name-local" || true
  "$sweep" "$file" --out "$out-parallel" --engine parallel --sshlogin : --jobs 2 --progress none \
    2>"$work/log/$name-parallel" || true
  start=$(date +%s.%N)
  # A job that never runs fails the test instead of holding it: the sweep cancels it on TERM.
  timeout 300 "$sweep" "$file" --out "$out-slurm" --engine slurm --partition sweep --time 5 --mem 200M --throttle 4 \
    --tasks 5 --poll 0.5 --progress none 2>"$work/log/$name-slurm" || true
  runs=$(($(wc -l < "$out-local/results.csv") - 1))
  awk -v n="$name" -v r="$runs" -v a="$start" -v b="$(date +%s.%N)" \
    'BEGIN { printf "slurm test: %s, %d runs, on Slurm in %.1f s\n", n, r, b - a }'
  grep -q "submitted job array" "$work/log/$name-slurm" || { echo "slurm test: $name was not submitted" >&2; status=1; }
  [ "$(grep -c ',ok,' "$out-local/results.csv")" -gt 0 ] || { echo "slurm test: $name has no run that counts" >&2; status=1; }
  for engine in parallel slurm; do
    if ! diff <(table "$out-local") <(table "$out-$engine") >"$work/log/$name-$engine.diff"; then
      echo "slurm test: $name on $engine differs from the local engine:" >&2
      head -20 "$work/log/$name-$engine.diff" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "slurm test: every table equals the local engine's"
exit "$status"
