#!/usr/bin/env bash
# The README sample check on small Markdown files: passes on samples boardsim prints, fails with a
# diff on a stale number, on lines out of order and on the wrong stream; refuses a marker without
# a block and a file without samples.
#   planted_readme_sample_test.sh CHECKER BOARDSIM FIRMWARE_ELF
set -u
checker="$1" boardsim="$2" elf="$3"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
md="$dir/README.md"
check() { python3 "$checker" "$boardsim" "$elf" "$md"; }

# What the program prints: its first lines, a gap, the last console line, and the stderr summary.
cat > "$md" <<'MD'
A run:

<!-- sample: --seconds 1.5 -->

    nRF24 Init is OK!
    Application has started!
    ...
    Data sent!

<!-- sample stderr: --seconds 1.5 -->
    boardsim: base station received 2 packet(s)

<!-- sample both: --seconds 1.5 -->
    Data sent!
    boardsim: base station received 2 packet(s)
MD
out="$(check)" || { echo "FAIL: samples that match were refused: $out"; exit 1; }

# A stale number: the first packet's time as an older firmware had it.
cat > "$md" <<'MD'
<!-- sample: --seconds 1.5 -->
    Temperature:  *    23.4* degres
                                                    [    0.008082 s] base station: 8 bytes "    23.4" 20 20 20 20 32 33 2E 34
MD
out="$(check)"; rc=$?
echo "$out"
[ $rc -eq 1 ] || { echo "FAIL: a stale number passed (exit $rc)"; exit 1; }
grep -q 'README.md:1: sample of boardsim --seconds 1.5 (stdout) is not what it prints' <<<"$out" ||
  { echo "FAIL: the stale sample is not named by file and line"; exit 1; }
grep -q '^-.*\[    0\.008082 s\] base station' <<<"$out" || { echo "FAIL: no diff line for the sample"; exit 1; }
grep -q '^+.*\[    0\.00[0-9]* s\] base station' <<<"$out" || { echo "FAIL: no diff line for the output"; exit 1; }

# Lines that both appear, but not one after the other.
printf '<!-- sample: --seconds 1.5 -->\n    Application has started!\n    Data sent!\n' > "$md"
check >/dev/null && { echo "FAIL: lines with others between them passed as consecutive"; exit 1; }
# The same lines in the wrong order, even with a gap.
printf '<!-- sample: --seconds 1.5 -->\n    Application has started!\n    ...\n    nRF24 Init is OK!\n' > "$md"
check >/dev/null && { echo "FAIL: lines out of order passed"; exit 1; }
# The summary is on stderr, not stdout.
printf '<!-- sample: --seconds 1.5 -->\n    boardsim: base station received 2 packet(s)\n' > "$md"
check >/dev/null && { echo "FAIL: a stderr line passed as stdout"; exit 1; }

# A file shown whole must be the file as it is, fenced or indented.
printf 'run this\nand this\n' > "$dir/job.sh"
printf '<!-- sample: --seconds 1.5 -->\n    Data sent!\n\n<!-- include: job.sh -->\n```sh\nrun this\nand this\n```\n' > "$md"
out="$(check)" || { echo "FAIL: an included file as it is was refused: $out"; exit 1; }
printf '<!-- sample: --seconds 1.5 -->\n    Data sent!\n\n<!-- include: job.sh -->\n    run this\n    and that\n' > "$md"
out="$(check)"; rc=$?
[ $rc -eq 1 ] || { echo "FAIL: a stale included file passed (exit $rc)"; exit 1; }
grep -q 'README.md:4: the block is not job.sh as it is' <<<"$out" || { echo "FAIL: no name for the stale block: $out"; exit 1; }
grep -q '^+and this' <<<"$out" || { echo "FAIL: no diff line for the file: $out"; exit 1; }
printf '<!-- sample: --seconds 1.5 -->\n    Data sent!\n\n<!-- include: gone.sh -->\n    run this\n' > "$md"
check >/dev/null && { echo "FAIL: a missing included file passed"; exit 1; }

# A marker without a block, and a file without samples, are refused.
printf '<!-- sample: --seconds 1.5 -->\nText, not a block.\n' > "$md"
check >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || { echo "FAIL: a marker without a block gave exit $rc"; exit 1; }
printf '# Nothing here\n\n    an indented block\n' > "$md"
check >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || { echo "FAIL: a file without samples gave exit $rc"; exit 1; }
echo "stale samples caught"
