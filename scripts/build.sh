#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything: the simulator, the tests and,
# as a sub-build with the cross toolchain, the firmware image and the core's test images.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
cmake --preset host >/dev/null
cmake --build --preset host -j"$(nproc)"
