#!/usr/bin/env bash
# scripts/release (make release) into scratch directories: the files of a release, their sums and
# notes; a previous release's files replaced and other files kept; and each thing it must refuse.
#
# usage: release_test.sh BUILD WORK_DIR     BUILD is the ARM tree (build/arm)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd) work=$2
release=$root/scripts/release
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

version=$(head -n 1 "$root/VERSION")
embedded=$("$root/scripts/version" --image "$build/firmware") || {
  echo "FAIL: $build/firmware holds no version string"
  exit 1
}

# ---- a release -------------------------------------------------------------------------------
dist=$work/dist
mkdir -p "$dist"
: >"$dist/firmware-0.0.1.bin"
echo kept >"$dist/unrelated.txt"
if ! "$release" "$build" "$dist" >"$work/out" 2>"$work/err"; then
  fail "release: status $?"
  sed 's/^/  | /' "$work/err"
fi
for ext in elf bin hex map; do
  src=$build/firmware
  [[ $ext == elf ]] || src+=.$ext
  cmp -s "$src" "$dist/firmware-$version.$ext" || fail "firmware-$version.$ext is not $src"
done
[[ ! -e $dist/firmware-0.0.1.bin ]] || fail "a previous release's file was left"
[[ $(cat "$dist/unrelated.txt" 2>/dev/null) == kept ]] || fail "a file that is not the release's went"
summed=$(awk '{ print $2 }' "$dist/SHA256SUMS" 2>/dev/null | sort | tr '\n' ' ')
want="RELEASE-NOTES.md firmware-$version.bin firmware-$version.elf firmware-$version.hex firmware-$version.map "
[[ $summed == "$want" ]] || fail "SHA256SUMS lists '$summed', not '$want'"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || fail "SHA256SUMS does not verify"
# A changed byte must not verify: the sums are of these files.
cp -r "$dist" "$work/tampered"
printf 'x' | dd of="$work/tampered/firmware-$version.bin" bs=1 seek=100 conv=notrunc status=none
(cd "$work/tampered" && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 &&
  fail "SHA256SUMS verifies a changed .bin"

# The notes: the changelog's section for VERSION, every line of it, and nothing of the others.
notes=$dist/RELEASE-NOTES.md
section=$(awk -v h="## [$version]" 'index($0, "## [") == 1 { inside = index($0, h) == 1 } inside' \
  "$root/CHANGELOG.md")
[[ -n $section ]] || fail "CHANGELOG.md has no section for $version"
grep -qF "## [$version]" "$notes" || fail "the notes lack the $version heading"
while IFS= read -r line; do
  [[ -z $line ]] || grep -qxF -- "$line" "$notes" || fail "the notes lack: $line"
done <<<"$section"
grep -q '^## \[Unreleased\]' "$notes" && fail "the notes hold the Unreleased section"
[[ $(grep -c '^## \[' "$notes") == 1 ]] || fail "the notes hold more than one version's section"
grep -qF "$embedded" "$notes" || fail "the notes do not name the image's version $embedded"

if git -C "$root" rev-parse --show-toplevel >/dev/null 2>&1; then
  git -C "$root" check-ignore -q dist/firmware-$version.elf || fail "dist/ is not ignored by git"
fi

# ---- what it refuses: NAME, the message, and how to set it up (a function of the scratch dir) --
copy_build() {  # a copy of the ARM tree's image files in $1/build, its objects linked in
  mkdir -p "$1/build"
  cp "$build/firmware" "$build/firmware.bin" "$build/firmware.hex" "$build/firmware.map" "$1/build/"
  # The stack bound reads the compiler's call-graph files beside the objects the map names, and
  # those of the link-time units beside the image.
  ln -s "$build/CMakeFiles" "$build/hal_target" "$1/build/"
  local unit
  for unit in "$build"/firmware.ltrans*.ci; do
    if [[ -e $unit ]]; then ln -s "$unit" "$1/build/"; fi
  done
}
other_version() { copy_build "$1"; echo 9.9.9 >"$1/VERSION"; }
no_section() {
  copy_build "$1"
  sed "/^## \[$version\]/,\$d" "$root/CHANGELOG.md" >"$1/CHANGELOG.md"
}
empty_section() {
  copy_build "$1"
  printf '# Changelog\n\n## [Unreleased]\n\n## [%s] - 2026-12-21\n\n## [0.0.1]\n\n- old\n' \
    "$version" >"$1/CHANGELOG.md"
}
broken_image() {
  copy_build "$1"
  arm-none-eabi-objcopy --add-symbol __cxa_begin_catch=.text:0,global,function "$1/build/firmware"
}
no_bin() { copy_build "$1"; rm "$1/build/firmware.bin"; }
no_version_string() {
  copy_build "$1"
  arm-none-eabi-objcopy --remove-section .fw_version "$1/build/firmware" 2>/dev/null
}
refusal() {
  local name=$1 message=$2 setup=$3 dir=$work/$1
  mkdir -p "$dir"
  "$setup" "$dir"
  local -a env=()
  [[ -f $dir/VERSION ]] && env+=("FW_VERSION_FILE=$dir/VERSION")
  [[ -f $dir/CHANGELOG.md ]] && env+=("RELEASE_CHANGELOG=$dir/CHANGELOG.md")
  if env "${env[@]}" "$release" "$dir/build" "$dir/dist" >"$dir/out" 2>"$dir/err"; then
    fail "$name: released"
  elif ! grep -qE "$message" "$dir/err"; then
    fail "$name: refused without /$message/:"
    sed 's/^/  | /' "$dir/err"
  fi
  [[ ! -e $dir/dist/SHA256SUMS ]] || fail "$name: refused, yet wrote SHA256SUMS"
}
refusal other-version "holds version .*, not 9\.9\.9" other_version
refusal no-changelog-section "has no \"## \[$version\]\" section" no_section
refusal empty-changelog-section "section of .* is empty" empty_section
refusal image-failing-its-checks "fails scripts/check-image" broken_image
refusal bin-missing "firmware.bin is missing" no_bin
refusal no-version-string "holds no version string" no_version_string

if ((failures != 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "release: every case passed ($embedded)"
