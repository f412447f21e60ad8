#!/usr/bin/env bash
# scripts/debug and scripts/flash without a board, one group of cases per run:
#
#   board_scripts_test.sh real-openocd   the real openocd against no probe; exits 77 (a skip) when
#                                        openocd is not installed or an ST device is attached
#   board_scripts_test.sh tool-words     stand-ins that print what the real tools do on a
#                                        permission or wiring problem, and what the scripts advise
#   board_scripts_test.sh missing-tools  a tool that is not installed, bad choices, a dry run
#   board_scripts_test.sh make-help      make help lists every rule once
#
# Only the first needs a board tool; the others run the same on a machine without any.
set -uo pipefail
group=${1:?which group: real-openocd, tool-words, missing-tools or make-help}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# run NAME EXPECTED_STATUS COMMAND...: runs with stdout and stderr kept apart.
run() {
  local name=$1 want=$2
  shift 2
  "$@" >"$tmp/out" 2>"$tmp/err"
  local got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL $name: status $got, expected $want"; sed 's/^/  | /' "$tmp/err"
    failures=$((failures + 1))
    return 1
  fi
  return 0
}
says() {  # NAME FILE REGEX
  if ! grep -qE "$3" "$2"; then
    echo "FAIL $1: no /$3/ in:"; sed 's/^/  | /' "$2"
    failures=$((failures + 1))
  fi
}
never_says() {
  if grep -qE "$3" "$2"; then
    echo "FAIL $1: /$3/ should not be in:"; sed 's/^/  | /' "$2"
    failures=$((failures + 1))
  fi
}

elf=$tmp/firmware.elf
: >"$elf"
export DEBUG_LOG=$tmp/server.log FLASH_LOG=$tmp/flash.log DEBUG_WAIT_S=5

# A stand-in for a tool: prints LINES on stderr and exits 1.
fake() {  # NAME LINES
  mkdir -p "$tmp/bin"
  printf '#!/bin/sh\nprintf "%%b" "%s" >&2\nexit 1\n' "$2" >"$tmp/bin/$1"
  chmod +x "$tmp/bin/$1"
}

# ---- the real openocd against no probe ----------------------------------------------------
probe_attached() { grep -qs '^0483$' /sys/bus/usb/devices/*/idVendor; }
real_openocd() {
  if ! command -v openocd >/dev/null; then
    echo "skipped: openocd is not installed (scripts/install-deps --board installs it);" \
      "the tool-words cases run a stand-in of it"
    exit 77
  fi
  if probe_attached; then
    echo "skipped: an ST device is attached, so 'no probe' cannot be shown"
    exit 77
  fi
  if run "openocd, no probe" 1 "$root/scripts/debug" "$elf"; then
    says "openocd, no probe" "$tmp/err" "no ST-Link answered"
    says "openocd, no probe" "$tmp/err" "plugdev"
    says "openocd, no probe" "$tmp/err" "SWDIO, SWCLK, GND and 3V3"
    never_says "openocd, no probe" "$tmp/err" "^Error:"
    says "openocd, no probe: its log keeps the details" "$DEBUG_LOG" "open failed"
  fi
}

# ---- stand-ins for the tools' own words ---------------------------------------------------
tool_words() {
fake openocd 'Error: libusb_open() failed with LIBUSB_ERROR_ACCESS\\nError: open failed\\n'
if PATH=$tmp/bin:$PATH run "no permission" 1 "$root/scripts/debug" "$elf"; then
  says "no permission" "$tmp/err" "USB permissions"
  says "no permission" "$tmp/err" "udev"
  says "no permission" "$tmp/err" "plugdev group"
fi
fake openocd 'Error: init mode failed (unable to connect to the target)\\n'
if PATH=$tmp/bin:$PATH run "probe without chip" 1 "$root/scripts/debug" "$elf"; then
  says "probe without chip" "$tmp/err" "the STM32 did not"
  says "probe without chip" "$tmp/err" "SWDIO to PA13, SWCLK to PA14, GND to GND, 3V3 to 3V3"
  says "probe without chip" "$tmp/err" "BOOT0"
fi
fake st-util 'WARN usb.c: Couldn'"'"'t find any ST-Link devices\\n'
if PATH=$tmp/bin:$PATH DEBUGGER=st-util run "st-util, no probe" 1 "$root/scripts/debug" "$elf"; then
  says "st-util, no probe" "$tmp/err" "^st-util: no ST-Link answered"
fi
fake dfu-util 'dfu-util: No DFU capable USB device available\\n'
if PATH=$tmp/bin:$PATH FLASHER=dfu-util run "dfu, no device" 1 "$root/scripts/flash" "$elf"; then
  says "dfu, no device" "$tmp/err" "BOOT0 high"
  says "dfu, no device" "$tmp/err" "0483:df11"
fi

}

# ---- missing tools and bad choices ---------------------------------------------------------
missing_tools() {
# The server is there (a stand-in), gdb is not: the advice names gdb alone.
fake openocd 'Error: open failed\\n'
if PATH=$tmp/bin:$PATH GDB=no-such-gdb run "gdb missing" 1 "$root/scripts/debug" "$elf"; then
  says "gdb missing" "$tmp/err" "apt-get install gdb-multiarch"
  says "gdb missing" "$tmp/err" "install-deps --board"
  never_says "gdb missing" "$tmp/err" "apt-get install openocd"
fi
# Neither is there: both are named at once, not one per try.
hidden_path=$("$root/scripts/lib/path-without" "$tmp/shadow" openocd)
if PATH=$hidden_path GDB=no-such-gdb run "openocd and gdb missing" 1 "$root/scripts/debug" "$elf"; then
  says "openocd and gdb missing" "$tmp/err" "apt-get install openocd"
  says "openocd and gdb missing" "$tmp/err" "apt-get install gdb-multiarch"
fi
hidden_path=$("$root/scripts/lib/path-without" "$tmp/shadow" st-flash)
if PATH=$hidden_path FLASHER=st-flash run "st-flash missing" 1 "$root/scripts/flash" "$elf"; then
  says "st-flash missing" "$tmp/err" "apt-get install stlink-tools"
fi
if run "unknown debugger" 2 env DEBUGGER=jlink "$root/scripts/debug" "$elf"; then
  says "unknown debugger" "$tmp/err" "openocd or st-util"
fi
if run "missing image" 1 "$root/scripts/debug" "$tmp/none.elf"; then
  says "missing image" "$tmp/err" "make arm"
fi
for d in openocd st-util; do
  if DRY_RUN=1 DEBUGGER=$d run "dry run $d" 0 "$root/scripts/debug" "$elf"; then
    says "dry run $d" "$tmp/out" "^gdb-multiarch $elf -ex 'target extended-remote localhost:(3333|4242)'"
  fi
done

}

# ---- make help lists every rule of the Makefile, once --------------------------------------
make_help() {
# A rule's line reads "  make RULE  text"; the line under it, indented further, its variables.
rules=$(grep -oE '^[a-z][a-z-]*:' "$root/Makefile" | tr -d : | sort)
listed=$(make -s -C "$root" help | awk '$1 == "make" { print $2 }' | sort)
if make -s -C "$root" help | awk '$1 != "make" && !/^      / { exit 1 }'; then :; else
  echo "FAIL make help: a line that is neither a rule's nor the indented variables under it"
  failures=$((failures + 1))
fi
if [[ $rules != "$listed" ]]; then
  echo "FAIL make help: rules and listed targets differ:"
  diff <(echo "$rules") <(echo "$listed") | sed 's/^/  | /'
  failures=$((failures + 1))
fi
if make -s -C "$root" help | awk 'length($0) > 100 { exit 1 }'; then :; else
  echo "FAIL make help: a line longer than 100 characters"
  failures=$((failures + 1))
fi
}

case $group in
  real-openocd) real_openocd ;;
  tool-words) tool_words ;;
  missing-tools) missing_tools ;;
  make-help) make_help ;;
  *)
    echo "unknown group '$group'"
    exit 2
    ;;
esac

if [[ $failures != 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "board scripts, $group: all cases passed"
