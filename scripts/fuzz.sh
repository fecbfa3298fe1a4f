#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined behaviour sanitizers) and runs each
# for SECONDS of wall time (default 5, the length the test suite uses), on the corpus kept in
# build/fuzz/corpus. The targets are those the fuzz build registers (its fuzz.fuzz_* tests), so
# a new one is run without being named here. A crash or sanitizer report stops that target and
# fails the script; the input that caused it is left in the working directory (crash-*, leak-*,
# timeout-*).
#   bash scripts/fuzz.sh            # the short run, as in scripts/test.sh
#   bash scripts/fuzz.sh 600        # ten minutes each
#   bash scripts/fuzz.sh --list     # the targets it runs (of a configured fuzz build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
targets() { ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: fuzz\.\(fuzz_[A-Za-z0-9_]*\)$/\1/p'; }
if [ "${1:-}" = "--list" ]; then
  targets
  exit 0
fi
seconds="${1:-5}"
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j6
status=0
for target in $(targets); do
  echo "fuzz: $target for ${seconds} s"
  mkdir -p "$build/corpus/$target"
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -error_exitcode=77 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$build/corpus/$target" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' \
    || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
exit $status
