#!/usr/bin/env bash
# The test list check on a small build tree: passes when every test has a label and a plain name,
# fails naming each test planted without a label, with a numbered case or with a printed parameter.
set -u
checker="$1"
ctest="$2"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/kind"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(t NONE)\nenable_testing()\nadd_subdirectory(kind)\n' > "$tree/src/CMakeLists.txt"
printf 'set_property(DIRECTORY PROPERTY LABELS kind)\nadd_test(NAME kind.one COMMAND true)\nadd_test(NAME Cases/Suite.Test/byte_at_0x13 COMMAND true)\n' \
  > "$tree/src/kind/CMakeLists.txt"
configure() { cmake -S "$tree/src" -B "$tree/build" >/dev/null || { echo "FAIL: cannot configure the small tree"; exit 1; }; }
configure
out="$(python3 "$checker" "$tree/build" "$ctest")" || { echo "$out"; echo "FAIL: a good list refused"; exit 1; }
grep -q '^labels: kind$' <<<"$out" || { echo "$out"; echo "FAIL: the label in use not listed"; exit 1; }
printf 'add_test(NAME loose COMMAND true)\n' >> "$tree/src/CMakeLists.txt"
printf 'add_test(NAME Cases/Suite.Test/3 COMMAND true)\n' >> "$tree/src/kind/CMakeLists.txt"
printf 'add_test(NAME [[Cases/Suite.Test/named  # GetParam() = 4-byte object <00-00 00-00>]] COMMAND true)\n' \
  >> "$tree/src/kind/CMakeLists.txt"
configure
out="$(python3 "$checker" "$tree/build" "$ctest")"; rc=$?
echo "$out"
[ $rc -eq 1 ] || { echo "FAIL: planted tests passed (exit $rc)"; exit 1; }
grep -q '^no label: loose$' <<<"$out" || { echo "FAIL: the unlabelled test not named"; exit 1; }
grep -q '^a numbered case (no name generator): Cases/Suite.Test/3$' <<<"$out" || { echo "FAIL: the numbered case not named"; exit 1; }
grep -q '^a printed parameter in the name: Cases/Suite.Test/named' <<<"$out" || { echo "FAIL: the printed parameter not named"; exit 1; }
grep -q 'kind.one\|byte_at_0x13' <<<"$out" && { echo "FAIL: a good test named as at fault"; exit 1; }
echo "planted tests caught"
