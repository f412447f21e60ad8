#!/usr/bin/env bash
# Shared by scripts/flash and scripts/debug: turns a board tool's failure into what to check.

# What to check when a board tool gave up, from the words in its log:
#   explain_failure LOG TOOL PACKAGE [GDB_PORT]
explain_failure() {
  local log=$1 tool=$2 package=$3 port=${4:-}
  local what
  if grep -qiE "no dfu capable usb device|cannot open dfu device" "$log"; then
    what=no-dfu
  elif grep -qiE "LIBUSB_ERROR_ACCESS|permission denied|insufficient permissions" "$log"; then
    what=permission
  elif grep -qiE "open failed|couldn't find any st-link|no device found|unable to find" "$log"; then
    what=no-probe
  elif grep -qiE "unable to connect|init mode failed|error connecting dp|failed to enter swd|unknown chip|target voltage may be too low|examination failed" "$log"; then
    what=no-target
  elif grep -qiE "address already in use|couldn't bind|bind.*failed" "$log"; then
    what=port
  else
    what=other
  fi
  {
    case $what in
      no-dfu)
        echo "$tool: no STM32 in DFU mode on USB."
        echo "  - BOOT0 high (hold the BOOT0 button, or its jumper to 3V3), then press and release"
        echo "    reset: the chip starts its boot loader; lsusb then lists 0483:df11"
        echo "  - the board's USB connector to the computer with a data cable, not a charging one"
        echo "  - USB permissions: udev rules for 0483:df11 and you in the plugdev group"
        echo "  - after writing, BOOT0 low again and reset, or the boot loader starts again"
        ;;
      permission)
        echo "$tool: the ST-Link is there but this user may not open it (USB permissions)."
        echo "  - install the udev rules of the tool (Debian's $package package brings them) and"
        echo "    unplug and replug the probe: sudo udevadm control --reload-rules"
        echo "  - add yourself to the plugdev group: sudo usermod -aG plugdev \$USER, log in again"
        ;;
      no-probe)
        echo "$tool: no ST-Link answered on USB."
        echo "  - is the probe plugged in? lsusb should list a 0483:374x STMicroelectronics device"
        echo "  - USB permissions: the tool's udev rules installed, you in the plugdev group"
        echo "    (sudo usermod -aG plugdev \$USER), the probe replugged after that"
        echo "  - once it answers, the lead to the board: SWDIO, SWCLK, GND and 3V3"
        echo "  - no ST-Link at hand: make flash FLASHER=dfu-util uses the chip's USB boot loader"
        echo "    (BOOT0 high while you press reset)"
        ;;
      no-target)
        echo "$tool: the ST-Link answered but the STM32 did not."
        echo "  - wiring: ST-Link SWDIO to PA13, SWCLK to PA14, GND to GND, 3V3 to 3V3 (the probe"
        echo "    senses the board's voltage there), short wires"
        echo "  - the board powered (its own USB or the probe's 3V3), BOOT0 low"
        echo "  - a firmware that disabled SWD: hold the board's reset button while the server"
        echo "    starts, or write the chip through DFU (BOOT0 high, reset, make flash FLASHER=dfu-util)"
        ;;
      port)
        echo "$tool: port $port is taken: another debugger server is running (stop it first)."
        ;;
      other)
        echo "$tool: $tool stopped; see the log for why."
        ;;
    esac
    echo "  ($tool's own messages: $log)"
  } >&2
}
