#!/usr/bin/env bash
# The real board: programs or debugs a NUCLEO-L432KC through its on-board ST-LINK with OpenOCD.
#
#   scripts/board.sh flash IMAGE.elf   write the image, verify it, reset the board, exit
#   scripts/board.sh debug IMAGE.elf   GDB server on port 3333 (the core halted after reset);
#                                      then: gdb-multiarch IMAGE.elf -ex 'target extended-remote :3333'
#   scripts/board.sh check IMAGE.elf   no board needed: OpenOCD reads the board script and checks the
#                                      commands flash and debug use, then stops before the adapter
#   --dry-run before the action prints the OpenOCD command line instead of running it.
#
# The build's targets `flash` and `debug-board` call this with the image they built. OPENOCD names
# the program to run (default: openocd).
set -euo pipefail

readonly board_cfg="board/st_nucleo_l4.cfg"
readonly gdb_port=3333

usage() {
  echo "usage: $0 [--dry-run] flash|debug|check IMAGE.elf" >&2
  exit 2
}

dry_run=0
if [ "${1:-}" = "--dry-run" ]; then
  dry_run=1
  shift
fi
[ $# -eq 2 ] || usage
action="$1"
image="$2"
case "$action" in flash|debug|check) ;; *) echo "board: unknown action '$action'" >&2; usage ;; esac

# The image must be the node's ARM executable: a 32-bit little-endian ELF for ARM whose entry lies
# in the STM32L432KC's 256 KB of flash.
if [ ! -f "$image" ] || [ ! -r "$image" ]; then
  echo "board: no readable image at '$image' (build it first: cmake --build --preset host)" >&2
  exit 1
fi
header=$(od -An -tx1 -v -N28 "$image" | tr -s ' \n' ' ')
read -r -a b <<<"$header"
if [ "${#b[@]}" -lt 28 ] || [ "${b[0]}${b[1]}${b[2]}${b[3]}" != "7f454c46" ]; then
  echo "board: '$image' is not an ELF file" >&2
  exit 1
fi
if [ "${b[4]}" != "01" ] || [ "${b[5]}" != "01" ] || [ "${b[18]}${b[19]}" != "2800" ]; then
  echo "board: '$image' is not a 32-bit little-endian ARM executable" >&2
  exit 1
fi
entry=$((16#${b[27]}${b[26]}${b[25]}${b[24]}))
if [ "$entry" -lt $((0x08000000)) ] || [ "$entry" -ge $((0x08040000)) ]; then
  printf "board: '%s' starts at 0x%08x, outside the flash (0x08000000-0x0803ffff)\n" "$image" "$entry" >&2
  exit 1
fi
image="$(cd "$(dirname "$image")" && pwd)/$(basename "$image")"
case "$image" in *[[:space:]\"\{\}\\]*)
  echo "board: the image path must not hold spaces, quotes, braces or backslashes: '$image'" >&2
  exit 1 ;;
esac

openocd="${OPENOCD:-openocd}"
case "$action" in
  flash) cmd=("$openocd" -f "$board_cfg" -c "program $image verify reset exit") ;;
  debug) cmd=("$openocd" -f "$board_cfg" -c "gdb_port $gdb_port" -c "init" -c "reset halt") ;;
  check)
    # Configuration stage only: the board script is found and read, and the procedure and the
    # commands the other actions start with exist (reset only exists after init); shutdown comes
    # before init, so no adapter is opened.
    cmd=("$openocd" -f "$board_cfg"
         -c "foreach c {program init gdb_port} { if {[llength [info commands \$c]] == 0} { echo \"check: missing command \$c\"; shutdown error } }"
         -c "gdb_port $gdb_port"
         -c "echo \"check: $board_cfg read; program, init and gdb_port known\""
         -c "shutdown") ;;
esac

if [ "$dry_run" -eq 1 ]; then
  printf '%q ' "${cmd[@]}"
  echo
  exit 0
fi
if ! command -v "$openocd" >/dev/null 2>&1; then
  echo "board: '$openocd' not found (bash scripts/setup.sh installs Debian's openocd)" >&2
  exit 1
fi
exec "${cmd[@]}"
