#!/bin/sh
# A program that writes the serial bytes to stdout, against a stdout it cannot write:
#   check.sh full PROGRAM [ARGS...]    stdout on /dev/full: status 6 and a message naming it
#   check.sh pipe PROGRAM [ARGS...]    stdout into `head -c 10`: status 5, the summary on stderr
# Either way the run must end promptly (it is asked for far more time than it gets).
mode=$1
shift
err=$(mktemp)
trap 'rm -f "$err" "$err.status"' EXIT
case $mode in
  full)
    "$@" --seconds 100000 >/dev/full 2>"$err"
    status=$?
    want=6
    text="cannot write standard output: No space left on device"
    ;;
  pipe)
    { "$@" --seconds 100000 2>"$err"; echo $? >"$err.status"; } | head -c 10 >/dev/null
    status=$(cat "$err.status")
    want=5
    text="standard output closed by its reader"
    ;;
  *)
    echo "check.sh: full or pipe, not '$mode'" >&2
    exit 2
    ;;
esac
fail=0
if [ "$status" != "$want" ]; then
  echo "exit status $status, $want expected" >&2
  fail=1
fi
if ! grep -q "$text" "$err"; then
  echo "no \"$text\" on stderr" >&2
  fail=1
fi
# The summary follows the message: its time line names the emulated or virtual time.
if ! grep -Eq "s emulated in|s of virtual time" "$err"; then
  echo "no summary on stderr" >&2
  fail=1
fi
[ $fail -eq 0 ] || { echo "--- stderr:" >&2; cat "$err" >&2; }
exit $fail
