#!/usr/bin/env bash
# read-sensor against the stand-in i2c-dev: each row sets the sensor model, runs the program and
# holds what it prints against the model's values. A row's tolerances are the driver's own
# (0.011 C, 0.5 Pa, 0.05 %RH: the differential and C tests use the same).
set -uo pipefail
standin=$1 real=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# name | environment | arguments | status | first line (on failure: what stderr says) |
# celsius pascal rh (- for no humidity)
rows=(
  "BME280 at 0x76|READ_SENSOR_CHIP=bme280 READ_SENSOR_CELSIUS=23.5 READ_SENSOR_PASCAL=98765.4 READ_SENSOR_RH=61.25|/dev/i2c-1 0x76 3|0|BME280 at 0x76 on /dev/i2c-1|23.5 98765.4 61.25"
  "BMP280 in the frost|READ_SENSOR_CHIP=bmp280 READ_SENSOR_CELSIUS=-5.25 READ_SENSOR_PASCAL=101325|/dev/i2c-1 0x76 2|0|BMP280 at 0x76 on /dev/i2c-1|-5.25 101325 -"
  "strapped to 0x77|READ_SENSOR_CHIP=bme280 READ_SENSOR_AT=0x77 READ_SENSOR_CELSIUS=30 READ_SENSOR_PASCAL=90000 READ_SENSOR_RH=20|/dev/i2c-7 0x77 1|0|BME280 at 0x77 on /dev/i2c-7|30 90000 20"
  "nothing at the address asked|READ_SENSOR_AT=0x77|/dev/i2c-1 0x76 1|1|no BMP280 or BME280 at 0x76 on /dev/i2c-1: no acknowledge.*address strap|"
  "bad address|READ_SENSOR_CHIP=bme280|/dev/i2c-1 0x42|2|^usage: read-sensor|"
  "bad count|READ_SENSOR_CHIP=bme280|/dev/i2c-1 0x76 five|2|^usage: read-sensor|"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name envs args want first values <<<"$row"
  # shellcheck disable=SC2086  # the environment and the arguments are word lists
  out=$(env $envs "$standin" $args 2>"$tmp/err")
  got=$?
  err=$(cat "$tmp/err")
  if [[ $got != "$want" ]]; then
    fail "$name: status $got, expected $want; stderr: $err"
    continue
  fi
  if [[ $want != 0 ]]; then
    grep -qE "$first" <<<"$err" || fail "$name: no /$first/ in stderr '$err'"
    [[ -z $out ]] || fail "$name: printed '$out' on a failure"
    continue
  fi
  [[ $(head -n 1 <<<"$out") == "$first" ]] || fail "$name: first line '$(head -n 1 <<<"$out")'"
  readings=$(tail -n +2 <<<"$out")
  want_count=${args##* }
  [[ $(grep -c . <<<"$readings") == "$want_count" ]] ||
    fail "$name: $(grep -c . <<<"$readings") readings, expected $want_count"
  read -r celsius pascal rh <<<"$values"
  while IFS= read -r line; do
    if ! awk -v line="$line" -v c="$celsius" -v p="$pascal" -v h="$rh" 'BEGIN {
        n = split(line, w, /[ ,]+/)
        if (w[1] != "temperature" || w[3] != "C" || w[4] != "pressure" || w[6] != "Pa") exit 1
        if (w[2] - c > 0.011 || c - w[2] > 0.011 || w[5] - p > 0.5 || p - w[5] > 0.5) exit 1
        if (h == "-") exit (n == 6 ? 0 : 1)
        if (w[7] != "humidity" || w[9] != "%RH") exit 1
        exit (w[8] - h > 0.05 || h - w[8] > 0.05) }'; then
      fail "$name: '$line' is not temperature $celsius C, pressure $pascal Pa, humidity $rh"
    fi
  done <<<"$readings"
done

# The real program with no such adapter: the back-end's reason, with what to do.
err=$("$real" /dev/i2c-does-not-exist 0x76 1 2>&1 >/dev/null)
got=$?
[[ $got == 1 ]] || fail "missing adapter: status $got, expected 1"
grep -q "i2c-dev" <<<"$err" || fail "missing adapter: no advice in '$err'"

if [[ $failures != 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "read-sensor: all cases passed"
