#!/usr/bin/env bash
# Stops with a clear message unless the node on PATH is Node.js 20.19 or newer, which the front
# end's build (Angular 21) needs. Debian 12's own nodejs package (18.x) is too old.
set -euo pipefail

REQUIRED="20.19"
required_major=${REQUIRED%%.*}
required_minor=${REQUIRED#*.}

fail() {
  echo "install-deps: Node.js ${REQUIRED} or newer is required; $1." >&2
  echo "install-deps: install it (for example from https://nodejs.org or NodeSource's Debian packages), put it on PATH and run again." >&2
  exit 1
}

command -v node >/dev/null 2>&1 || fail "node is not installed"
version=$(node --version 2>/dev/null || true)
if [[ ! "$version" =~ ^v([0-9]+)\.([0-9]+)\. ]]; then
  fail "'node --version' answered '${version}'"
fi
major=${BASH_REMATCH[1]}
minor=${BASH_REMATCH[2]}
if ((major < required_major || (major == required_major && minor < required_minor))); then
  fail "found ${version}"
fi
