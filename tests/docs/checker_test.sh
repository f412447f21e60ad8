#!/usr/bin/env bash
# check_commands.py on a made-up repository whose pages go stale in every way it looks for: each
# must be reported, and the sound lines must not be.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/docs"
printf 'run:\n\t@echo running $(SECONDS_ARG)\n' >"$tmp/Makefile"
printf '#!/bin/sh\nexit 0\n' >"$tmp/scripts/tool" && chmod +x "$tmp/scripts/tool"
cat >"$tmp/README.md" <<'PAGE'
[fine](docs/a.md) [gone](docs/missing.md) [web](https://example.org/x.md)

```sh
make run SECONDS_ARG="--seconds 2"   # fine
make nosuch
tool --help
scripts/tool | scripts/absent
X=1 scripts/tool && \
  scripts/tool
```

```sh test
scripts/tool --seconds 2
false
```

```text
make nosuch is no command here
```
PAGE
echo '# a' >"$tmp/docs/a.md"
out=$(/usr/bin/python3 "$here/check_commands.py" "$tmp")
status=$?
failures=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "FAIL not reported: $1"; failures=$((failures + 1))
  fi
}
expect "FAIL README.md: link to docs/missing.md: no such file"
expect "FAIL README.md:5: make nosuch: no such rule in the Makefile"
expect "FAIL README.md:6: tool named bare"
expect "FAIL README.md:7: scripts/absent does not exist"
expect "FAIL README.md:14: 'false' ended with status 1"
expect "docs: 2 pages, 9 commands checked, 2 run, 5 failure(s)"
[[ $status == 1 ]] || { echo "FAIL status $status, expected 1"; failures=$((failures + 1)); }
if [[ $failures != 0 ]]; then
  sed 's/^/  | /' <<<"$out"
  exit 1
fi
echo "docs checker: every stale command reported"
