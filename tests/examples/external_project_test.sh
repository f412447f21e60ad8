#!/usr/bin/env bash
# examples/external-project configured and built from scratch, as another project would take the
# driver (add_subdirectory of Core/Libreria, its own HAL), then run: the driver reads the
# identity through that HAL and refuses the unknown chip.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake -S "$root/examples/external-project" -B "$tmp/build" -G Ninja >"$tmp/log" 2>&1 ||
   ! cmake --build "$tmp/build" >>"$tmp/log" 2>&1; then
  echo "FAIL the external project does not configure and build:"; sed 's/^/  | /' "$tmp/log"
  exit 1
fi
"$tmp/build/app" >"$tmp/out" 2>"$tmp/err"
status=$?
failures=0
[[ $status == 1 ]] || { echo "FAIL app: status $status, expected 1"; failures=$((failures + 1)); }
[[ $(cat "$tmp/out") == $'no BMP280 or BME280 at 0x76\r' ]] ||
  { echo "FAIL app: printed '$(cat "$tmp/out")'"; failures=$((failures + 1)); }
grep -q '^hal: read 0xec register 0xd0, 1 byte(s)$' "$tmp/err" ||
  { echo "FAIL app: the driver did not read the identity through the HAL:";
    sed 's/^/  | /' "$tmp/err"; failures=$((failures + 1)); }
# Without BMP280_HAL the library says what to set.
mkdir -p "$tmp/nohal"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(nohal CXX)\nadd_subdirectory(%s bmp280)\n' \
  "$root/Core/Libreria" >"$tmp/nohal/CMakeLists.txt"
if cmake -S "$tmp/nohal" -B "$tmp/nohal/build" -G Ninja >"$tmp/log" 2>&1; then
  echo "FAIL a project without BMP280_HAL configures"; failures=$((failures + 1))
elif ! grep -q "set BMP280_HAL" "$tmp/log"; then
  echo "FAIL no advice without BMP280_HAL:"; sed 's/^/  | /' "$tmp/log"; failures=$((failures + 1))
fi
[[ $failures == 0 ]] || exit 1
echo "external project: configured, built and ran"
