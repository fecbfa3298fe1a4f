#!/usr/bin/env bash
# The real-board commands, checked without a board.
#   board_test.sh CASE BOARD_SH IMAGE BUILD_DIR
# Cases:
#   board-script     OpenOCD finds and reads board/st_nucleo_l4.cfg and knows the commands used
#   flash-line       the flash and debug actions hand OpenOCD exactly the expected command line
#   adapter-only     the real flash command line fails only for the missing ST-LINK
#   target-image     the build's flash and debug-board targets name the image the build made
#   bad-images       anything but the node's ARM executable is refused with a clear error
set -uo pipefail
[ $# -eq 4 ] || { echo "usage: $0 CASE BOARD_SH IMAGE BUILD_DIR" >&2; exit 2; }
case_name="$1" board_sh="$2" image="$3" build_dir="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$image" ] || fail "no image at $image"

# A stand-in for openocd that writes each argument on its own line.
fake="$work/openocd"
printf '#!/usr/bin/env bash\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s/args"\n' "$work" >"$fake"
chmod +x "$fake"

case "$case_name" in
  board-script)
    out="$(cd "$work" && bash "$board_sh" check "$image" 2>&1)" || fail "check exited $?: $out"
    grep -q "check: board/st_nucleo_l4.cfg read; program, init and gdb_port known" <<<"$out" \
      || fail "the check's report is missing: $out"
    grep -q "^Error" <<<"$out" && fail "OpenOCD reported an error: $out"
    # The same command with a board script that does not exist must fail: the check does look.
    (cd "$work" && openocd -f board/no_such_board.cfg -c shutdown >/dev/null 2>&1) \
      && fail "openocd accepted a missing board script"
    ;;
  flash-line)
    OPENOCD="$fake" bash "$board_sh" flash "$image" || fail "flash exited $?"
    expected="$(printf '%s\n' -f board/st_nucleo_l4.cfg -c "program $(realpath "$image") verify reset exit")"
    [ "$(cat "$work/args")" = "$expected" ] || fail "flash command line: $(cat "$work/args")"
    OPENOCD="$fake" bash "$board_sh" debug "$image" || fail "debug exited $?"
    expected="$(printf '%s\n' -f board/st_nucleo_l4.cfg -c "gdb_port 3333" -c init -c "reset halt")"
    [ "$(cat "$work/args")" = "$expected" ] || fail "debug command line: $(cat "$work/args")"
    ;;
  adapter-only)
    # Never with an ST-LINK plugged in: this would program it.
    for v in /sys/bus/usb/devices/*/idVendor; do
      [ -f "$v" ] && [ "$(cat "$v")" = "0483" ] && { echo "an ST device is on USB: not run"; exit 0; }
    done
    out="$(cd "$work" && timeout 60 bash "$board_sh" flash "$image" 2>&1)" && fail "flash succeeded without a board"
    grep -q "Error: open failed" <<<"$out" || fail "no adapter error: $out"
    grep -q "OpenOCD init failed" <<<"$out" || fail "did not stop at init: $out"
    others="$(grep -E "^Error" <<<"$out" | grep -v "Error: open failed")"
    [ -z "$others" ] || fail "errors beside the missing adapter: $others"
    ;;
  target-image)
    command -v ninja >/dev/null || fail "ninja not found"
    for target in flash debug-board; do
      line="$(ninja -C "$build_dir" -t commands "$target" | grep "scripts/board.sh")" \
        || fail "target $target does not call scripts/board.sh"
      action=flash; [ "$target" = debug-board ] && action=debug
      grep -q "board.sh $action $image\$" <<<"$line" || fail "target $target runs: $line"
    done
    ;;
  bad-images)
    printf 'not an elf' >"$work/text.elf"
    cp "$(command -v bash)" "$work/host.elf"
    # The node's image with its entry point moved out of flash.
    cp "$image" "$work/moved.elf"
    printf '\x00\x00\x00\x20' | dd of="$work/moved.elf" bs=1 seek=24 conv=notrunc status=none
    for c in "missing.elf:no readable image" "text.elf:is not an ELF file" \
             "host.elf:is not a 32-bit little-endian ARM executable" "moved.elf:outside the flash"; do
      file="${c%%:*}" message="${c#*:}"
      out="$(OPENOCD="$fake" bash "$board_sh" flash "$work/$file" 2>&1)" && fail "$file was accepted"
      grep -q "$message" <<<"$out" || fail "$file: $out"
      [ -f "$work/args" ] && fail "$file reached openocd"
    done
    out="$(bash "$board_sh" erase "$image" 2>&1)"
    [ $? -eq 2 ] || fail "an unknown action did not exit 2"
    grep -q "unknown action 'erase'" <<<"$out" || fail "unknown action: $out"
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
echo "ok: $case_name"
