#!/usr/bin/env bash
# Usage: check_fuzz_script.sh FUZZ_SH BUILD_DIR TARGET...
# Fails unless FUZZ_SH --list names exactly the targets given (those the build registers).
set -euo pipefail
script="$1" build="$2"
shift 2
expected="$(printf '%s\n' "$@" | sort)"
listed="$(FUZZ_BUILD_DIR="$build" bash "$script" --list | sort)"
if [ "$listed" != "$expected" ]; then
  echo "fuzz.sh would run:"; echo "$listed"
  echo "the build has:"; echo "$expected"
  exit 1
fi
echo "fuzz.sh runs all $# targets"
