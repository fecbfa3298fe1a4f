#!/usr/bin/env bash
# The format check on a small tree: passes on formatted sources, fails and names a file that is not.
set -u
checker="$1"
style="$2"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
cp "$style" "$tree/.clang-format"
printf 'int f(int a) { return a + 1; }\n' > "$tree/good.cpp"
bash "$checker" "$tree" >/dev/null || { echo "FAIL: a formatted file was refused"; exit 1; }
printf 'int   g( int a ){return a+1;}\n' > "$tree/bad.cpp"
out="$(bash "$checker" "$tree")" && { echo "FAIL: a file that is not formatted passed"; exit 1; }
grep -q 'not formatted: bad.cpp' <<<"$out" || { echo "FAIL: the file is not named: $out"; exit 1; }
echo "unformatted file caught"
