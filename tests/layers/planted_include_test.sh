#!/usr/bin/env bash
# The include check on a small tree: passes on allowed arrows, fails with file:line on a planted wrong one.
set -u
checker="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/low/include/low" "$tree/high/include/high"
mkdir -p "$tree/docs"; cat > "$tree/docs/architecture.md" <<'TABLE'
<!-- layers:begin -->
| part | folders | may include |
|---|---|---|
| `low` | `low` | - |
| `high` | `high` | `low` |
<!-- layers:end -->
TABLE
printf 'add_library(low a.cpp)\n' > "$tree/low/CMakeLists.txt"
printf 'add_library(high b.cpp)\n' > "$tree/high/CMakeLists.txt"
echo '#pragma once' > "$tree/low/include/low/a.h"
echo '#pragma once' > "$tree/high/include/high/b.h"
printf '#include "low/a.h"\n#include "high/b.h"\n' > "$tree/high/b.cpp"
printf '#include "low/a.h"\n' > "$tree/low/a.cpp"
python3 "$checker" "$tree" || { echo "FAIL: allowed arrows refused"; exit 1; }
printf '#include "low/a.h"\n#include "high/b.h"\n' > "$tree/low/a.cpp"
out="$(python3 "$checker" "$tree")"; rc=$?
echo "$out"
[ $rc -eq 1 ] || { echo "FAIL: planted include passed (exit $rc)"; exit 1; }
grep -q 'low/a.cpp:2: low includes "high/b.h" of high' <<<"$out" || { echo "FAIL: no file:line for the planted include"; exit 1; }
printf '#include "nowhere.h"\n' > "$tree/low/a.cpp"
python3 "$checker" "$tree" >/dev/null && { echo "FAIL: an include of no part's header passed"; exit 1; }
printf '#include "low/a.h"\n' > "$tree/low/a.cpp"
printf 'add_library(high_renamed b.cpp)\n' > "$tree/high/CMakeLists.txt"
out="$(python3 "$checker" "$tree")" && { echo "FAIL: a part that is no target passed"; exit 1; }
grep -q 'high: no CMake target of that name in high' <<<"$out" || { echo "FAIL: no message for a part that is no target"; exit 1; }
echo "planted include caught"
