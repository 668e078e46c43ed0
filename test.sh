#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# MORROWDESK_UNITY_BUILD=1 (CI's clean builds) compiles the sources in unity batches.
unity=OFF
[ -n "${MORROWDESK_UNITY_BUILD:-}" ] && [ "${MORROWDESK_UNITY_BUILD}" != 0 ] && unity=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORROWDESK_UNITY_BUILD=$unity >/dev/null
cmake --build build
jobs=$(nproc)
cd build
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" "$@"
fi
exec ctest --output-on-failure -j "$jobs" "$@"
