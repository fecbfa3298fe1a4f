#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when one is missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config
          gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
          libunicorn-dev libelf-dev googletest libgtest-dev libgmock-dev libcli11-dev libyaml-cpp-dev
          sigrok-cli openocd gdb-multiarch picocom python3-serial python3-yaml
          clang-format
          parallel munge slurmctld slurmd slurm-client  # boardsim-sweep's engines and their tests
          clang libclang-rt-14-dev)  # clang and libFuzzer: the fuzz preset only
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
