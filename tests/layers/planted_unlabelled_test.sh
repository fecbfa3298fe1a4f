#!/usr/bin/env bash
# The label check on a small build tree: passes when every test has a label, fails naming the one
# planted without.
set -u
checker="$1"
ctest="$2"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/kind"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(t NONE)\nenable_testing()\nadd_subdirectory(kind)\n' > "$tree/src/CMakeLists.txt"
printf 'set_property(DIRECTORY PROPERTY LABELS kind)\nadd_test(NAME kind.one COMMAND true)\n' > "$tree/src/kind/CMakeLists.txt"
configure() { cmake -S "$tree/src" -B "$tree/build" >/dev/null || { echo "FAIL: cannot configure the small tree"; exit 1; }; }
configure
out="$(python3 "$checker" "$tree/build" "$ctest")" || { echo "$out"; echo "FAIL: labelled tests refused"; exit 1; }
grep -q '^labels: kind$' <<<"$out" || { echo "$out"; echo "FAIL: the label in use not listed"; exit 1; }
printf 'add_test(NAME loose COMMAND true)\n' >> "$tree/src/CMakeLists.txt"
configure
out="$(python3 "$checker" "$tree/build" "$ctest")"; rc=$?
echo "$out"
[ $rc -eq 1 ] || { echo "FAIL: an unlabelled test passed (exit $rc)"; exit 1; }
grep -q '^no label: loose$' <<<"$out" || { echo "FAIL: the unlabelled test not named"; exit 1; }
grep -q 'kind.one' <<<"$out" && { echo "FAIL: a labelled test named as unlabelled"; exit 1; }
echo "planted unlabelled test caught"
