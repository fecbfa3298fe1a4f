#!/usr/bin/env bash
# Fails when a C++ source does not follow its folder's .clang-format (the simulator's and the
# tests' style at the root; the firmware's in firmware/ and tests/unit/). Prints the files and
# the command that mends them.
#   bash scripts/check_format.sh [ROOT]
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$root"
command -v clang-format >/dev/null || { echo "check_format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
else
  mapfile -t files < <(find . -name '*.cpp' -o -name '*.h' | sed 's#^\./##' | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "check_format: no sources under $root" >&2; exit 2; }
# One run over every file; each finding reads "FILE:LINE:COL: error: code should be clang-formatted".
mapfile -t bad < <(clang-format --dry-run -Werror "${files[@]}" 2>&1 | grep -E ': error: ' | cut -d: -f1 | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}"
  echo "check_format: ${#bad[@]} of ${#files[@]} files differ from their .clang-format; mend with: clang-format -i FILE"
  exit 1
fi
echo "check_format: ${#files[@]} files follow their .clang-format"
