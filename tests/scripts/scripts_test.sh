#!/usr/bin/env bash
# The set-up scripts: the Node.js version check of install-deps.sh and the build number.
# Usage: scripts_test.sh <source folder>
set -uo pipefail
src=$1
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check() {  # name, expected exit code, actual exit code
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1 (exit $3, expected $2)"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

# A fake node answering the given version, alone on PATH with what bash needs.
fake_node() {
  mkdir -p "$tmp/bin-$1"
  printf '#!/bin/sh\necho %s\n' "$1" >"$tmp/bin-$1/node"
  chmod +x "$tmp/bin-$1/node"
  echo "$tmp/bin-$1"
}

for case in v18.19.0:1 v20.18.3:1 v20.19.0:0 v20.20.2:0 v22.1.0:0 v100.0.0:0 garbage:1; do
  version=${case%%:*}
  expected=${case##*:}
  out=$(PATH="$(fake_node "$version"):/usr/bin:/bin" "$src/scripts/check-node.sh" 2>&1)
  check "node $version" "$expected" $?
  if [ "$expected" = 1 ] && [[ "$out" != *"Node.js 20.19 or newer is required"* ]]; then
    echo "FAILED: node $version: message does not name the version: $out"
    failures=$((failures + 1))
  fi
done
mkdir -p "$tmp/empty"
out=$(PATH="$tmp/empty" /bin/bash "$src/scripts/check-node.sh" 2>&1)
check "node missing" 1 $?
[[ "$out" == *"node is not installed"* ]] || { echo "FAILED: missing node: $out"; failures=$((failures + 1)); }

# Build number: SOURCE_DATE_EPOCH wins; else the last commit's time; ten digits in UTC.
number() { cmake -DSOURCE_DIR="$1" -P "$src/cmake/BuildNumber.cmake" 2>&1; }
got=$(SOURCE_DATE_EPOCH=1700000000 number "$src")
[ "$got" = 2311142213 ] && echo "ok: SOURCE_DATE_EPOCH" || { echo "FAILED: SOURCE_DATE_EPOCH gave '$got'"; failures=$((failures + 1)); }

git init -q "$tmp/repo"
GIT_COMMITTER_DATE="2024-02-29T23:59:00Z" git -C "$tmp/repo" -c user.name=t -c user.email=t@t \
  commit -q --allow-empty -m one
first=$(env -u SOURCE_DATE_EPOCH cmake -DSOURCE_DIR="$tmp/repo" -P "$src/cmake/BuildNumber.cmake" 2>&1)
second=$(env -u SOURCE_DATE_EPOCH cmake -DSOURCE_DIR="$tmp/repo" -P "$src/cmake/BuildNumber.cmake" 2>&1)
[ "$first" = 2402292359 ] && [ "$second" = "$first" ] && echo "ok: last commit's time" ||
  { echo "FAILED: commit time gave '$first' then '$second'"; failures=$((failures + 1)); }

mkdir -p "$tmp/no-repo"
plain=$(env -u SOURCE_DATE_EPOCH cmake -DSOURCE_DIR="$tmp/no-repo" -P "$src/cmake/BuildNumber.cmake" 2>&1)
[[ "$plain" =~ ^[0-9]{10}$ ]] && echo "ok: no repository falls back to the build time" ||
  { echo "FAILED: without a repository: '$plain'"; failures=$((failures + 1)); }

exit $((failures > 0))
