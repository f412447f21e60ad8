#!/usr/bin/env bash
# gdb-multiarch in batch mode against `board-emulator IMAGE --gdb 0`: a breakpoint on
# bmp280_read_float, the sensor handle and registers read there, a register written and read
# back, peripheral registers read through their models, a single step, a second hit with one
# report printed in between, Ctrl-C after deleting the breakpoint, and kill; then a run that
# ends on its own (--seconds) while gdb waits, and one on an image that faults, where gdb gets
# the core halted at the faulting load.
#
# usage: gdb_batch.sh BOARD_EMULATOR IMAGE FAULTING_IMAGE WORK_DIR BOARD_CONFIG_H
# Exit status 77 (skipped) when gdb-multiarch is not installed.
set -uo pipefail

emulator=$1 image=$2 faulting=$3 work=$4 board_config=$5
# USART1's BRR for the board header's console rate: 16 x USARTDIV = PCLK2 / baud to the nearest
# step, the 84 MHz APB2 (0x222e at 9600 baud).
baud=$(sed -n 's/.*BOARD_CONSOLE_BAUD = \([0-9]*\)U;.*/\1/p' "$board_config")
if [ -z "$baud" ]; then
  echo "FAIL: no BOARD_CONSOLE_BAUD in $board_config"
  exit 1
fi
want_brr=$(printf '%#x' $(((84000000 + baud / 2) / baud)))
if ! command -v gdb-multiarch >/dev/null; then
  echo "SKIPPED: gdb-multiarch is not installed (scripts/install-deps installs it)"
  exit 77
fi
if [ ! -f "$image" ]; then
  echo "FAIL: the firmware image $image is missing: build it first (make arm)"
  exit 1
fi
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Starts the emulator with the given options; sets emu_pid and port.
start_emulator() {
  local run_image=$1
  shift
  "$emulator" "$run_image" --gdb 0 "$@" >serial.txt 2>emulator.err &
  emu_pid=$!
  port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/^gdb server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' emulator.err)
    [ -n "$port" ] && return 0
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL: the emulator did not report its gdb port:"
  cat emulator.err
  kill "$emu_pid" 2>/dev/null
  exit 1
}

# Waits for the emulator to end; sets emu_status.
wait_emulator() {
  for _ in $(seq 1 200); do
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$emu_pid" 2>/dev/null; then
    fail "the emulator still runs after gdb ended"
    kill "$emu_pid"
  fi
  wait "$emu_pid"
  emu_status=$?
}

# `expect NAME VALUE`: gdb printed "CHECK NAME VALUE".
expect() {
  local got
  got=$(sed -n "s/^CHECK $1 //p" gdb.out | head -n 1)
  [ "$got" = "$2" ] || fail "$1: expected '$2', got '${got:-nothing}'"
}

# ---------------------------------------------------------------------------------------------
start_emulator "$image"
cat >commands.gdb <<EOF
set pagination off
set confirm off
target remote :$port
break *bmp280_read_float
continue
shell cp serial.txt serial-hit1.txt
printf "CHECK id %#x\n", bmp280.id
printf "CHECK pc-at-function %d\n", \$pc == (unsigned int)bmp280_read_float
printf "CHECK r0-is-handle %d\n", \$r0 == (unsigned int)&bmp280
printf "CHECK sp-in-ram %d\n", \$sp >= 0x20000000 && \$sp < 0x20010000
set \$r12 = 0x12345678
printf "CHECK r12 %#x\n", \$r12
set \$s0 = 1.5
set \$s1 = -2.25
printf "CHECK s0 %.2f\n", \$s0
printf "CHECK s1 %.2f\n", \$s1
printf "CHECK fpscr-readable %d\n", \$fpscr == \$fpscr
printf "CHECK usart1-brr %#x\n", *(unsigned int *)0x40011008
printf "CHECK systick-load %d\n", *(unsigned int *)0xE000E014
stepi
printf "CHECK stepped %d\n", \$pc - (unsigned int)bmp280_read_float == 2 || \$pc - (unsigned int)bmp280_read_float == 4
continue
shell cp serial.txt serial-hit2.txt
monitor time
printf "CHECK pc-second-hit %d\n", \$pc == (unsigned int)bmp280_read_float
delete
python import threading; threading.Timer(0.5, lambda: gdb.post_event(lambda: gdb.execute("interrupt"))).start()
continue
shell cp serial.txt serial-interrupted.txt
kill
EOF
timeout 120 gdb-multiarch -q -batch -nx "$image" -x commands.gdb >gdb.out 2>&1
gdb_status=$?
wait_emulator

[ "$gdb_status" -eq 0 ] || fail "gdb-multiarch ended with status $gdb_status"
grep -q '^Breakpoint 1, .*bmp280_read_float' gdb.out || fail "the breakpoint was never hit"
[ "$(grep -c '^Breakpoint 1, ' gdb.out)" -eq 2 ] || fail "the breakpoint was not hit twice"
expect id 0x60
expect pc-at-function 1
expect r0-is-handle 1
expect sp-in-ram 1
expect r12 0x12345678
expect s0 1.50
expect s1 -2.25
expect fpscr-readable 1
expect usart1-brr "$want_brr"
expect systick-load 83999
expect stepped 1
expect pc-second-hit 1
grep -q '^emulated time [0-9.]* ms, [0-9]* instructions' gdb.out || fail "monitor time said nothing"
grep -q 'Program received signal SIGINT' gdb.out || fail "Ctrl-C (interrupt) did not halt the core"
reports() { grep -c '^Pressure: ' "$1"; }
[ "$(reports serial-hit1.txt)" -eq 0 ] || fail "a report came before the first call of bmp280_read_float"
[ "$(reports serial-hit2.txt)" -eq 1 ] || fail "not exactly one report between the two hits"
[ "$(reports serial-interrupted.txt)" -ge 2 ] || fail "the core did not run on after the breakpoint was deleted"
grep -q 'killed from gdb' emulator.err || fail "the emulator did not see the kill"
grep -q 'verdicts: 0 faults' emulator.err || fail "no summary after the kill, or a fault"
[ "$emu_status" -eq 0 ] || fail "the emulator ended with status $emu_status after the kill"
mv emulator.err emulator-first.err

# ---------------------------------------------------------------------------------------------
# A run that ends while gdb waits: gdb learns the exit status.
start_emulator "$image" --seconds 2
timeout 60 gdb-multiarch -q -batch -nx "$image" -ex "target remote :$port" -ex continue \
  >gdb-end.out 2>&1
wait_emulator
grep -q 'exited normally' gdb-end.out || fail "gdb was not told that the run ended"
grep -q '2.000 s emulated' emulator.err || fail "the run did not last its 2 s"
[ "$emu_status" -eq 0 ] || fail "the emulator ended with status $emu_status"
mv emulator.err emulator-end.err

# ---------------------------------------------------------------------------------------------
# A load outside the memory map: gdb sees the core halted on it, then the run ends.
start_emulator "$faulting" --chip none
timeout 60 gdb-multiarch -q -batch -nx "$faulting" -ex "target remote :$port" -ex continue \
  -ex 'printf "CHECK fault-pc 0x%08x\n", $pc' -ex 'bt' -ex continue >gdb-fault.out 2>&1
wait_emulator
grep -q 'Program received signal SIGSEGV' gdb-fault.out || fail "gdb was not stopped by the fault"
grep -q 'board-emulator: load outside the memory map' gdb-fault.out ||
  fail "gdb was not told what the fault was"
grep -A1 'Program received signal SIGSEGV' gdb-fault.out | grep -q ' in load_at ' ||
  fail "the core was not halted in load_at"
fault_pc=$(sed -n 's/.*fault: unmapped-access.* in \(0x[0-9A-F]*\) .*/\1/p' emulator.err | tr 'A-F' 'a-f')
[ -n "$fault_pc" ] && grep -q "^CHECK fault-pc $fault_pc\$" gdb-fault.out ||
  fail "gdb's pc is not the faulting instruction the summary names (${fault_pc:-none})"
grep -q 'terminated with signal SIGSEGV' gdb-fault.out || fail "running on did not end the run"
[ "$emu_status" -eq 10 ] || fail "the emulator ended with status $emu_status, not 10 (unmapped)"

if [ "$failures" -ne 0 ]; then
  echo "--- gdb:"
  cat gdb.out
  echo "--- emulator:"
  cat emulator-first.err emulator-end.err emulator.err
  cat gdb-end.out gdb-fault.out
  echo "$failures check(s) failed"
  exit 1
fi
echo "gdb batch: all checks passed"
