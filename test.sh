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
# The fuzz targets (clang, sanitizers) in a build of their own; ctest runs each a fixed number
# of times. Only the modules the targets read are compiled, through the same ccache.
if command -v clang++-16 >/dev/null 2>&1; then
  if [ ! -f build-fuzz/build.ninja ]; then
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMORROWDESK_FUZZ=ON -DMORROWDESK_UNITY_BUILD=$unity >/dev/null
  fi
  flock build-fuzz/.build-lock cmake --build build-fuzz --target fuzz_all
fi
jobs=$(nproc)
cd build
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" "$@"
fi
exec ctest --output-on-failure -j "$jobs" "$@"
