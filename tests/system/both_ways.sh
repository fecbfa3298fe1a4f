#!/usr/bin/env bash
# Runs boardsim twice with the same arguments, with the idle fast-forward and without it, and
# compares what a user or a CI sees: stdout and stderr, the JSON summary (step times included)
# and the console bytes. Wall-clock figures are the only thing allowed to differ, and the
# summary carries none. With BOTH_WAYS_ENERGY=1 the energy JSON and the SVG plot are compared too.
set -u
boardsim="$1"; shift
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
files="out json log"
extra() { :; }
if [ "${BOTH_WAYS_ENERGY:-0}" = 1 ]; then
  files="$files energy svg"
  extra() { echo --energy-json "$dir/$1.energy" --plot "$dir/$1.svg"; }
fi
"$boardsim" "$@" --timestamps --json "$dir/ff.json" --serial-log-file "$dir/ff.log" $(extra ff) >"$dir/ff.out" 2>&1
ff_rc=$?
"$boardsim" "$@" --timestamps --json "$dir/plain.json" --serial-log-file "$dir/plain.log" $(extra plain) \
  --no-fast-forward >"$dir/plain.out" 2>&1
plain_rc=$?
status=0
[ "$ff_rc" = "$plain_rc" ] || { echo "exit codes differ: $ff_rc with fast-forward, $plain_rc without"; status=1; }
for f in $files; do
  cmp -s "$dir/ff.$f" "$dir/plain.$f" || { echo "the .$f output differs:"; diff "$dir/ff.$f" "$dir/plain.$f" | head -20; status=1; }
done
for f in $files; do [ -s "$dir/ff.$f" ] || { echo "no .$f output written"; status=1; }; done
[ $status -eq 0 ] && echo "same both ways (exit code $ff_rc)"
exit $status
