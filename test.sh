#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# A fresh build/ (CI, a new clone) compiles in unity batches: about half the CPU time of a build
# file by file, and ccache still hits from a clone in another folder. An existing build/ keeps
# its own choice, so the edit-compile loop there is not switched under the developer;
# MORROWDESK_UNITY_BUILD=0 or 1 decides explicitly.
if [ -n "${MORROWDESK_UNITY_BUILD:-}" ]; then
  unity=ON
  [ "${MORROWDESK_UNITY_BUILD}" = 0 ] && unity=OFF
  unity_arg=(-DMORROWDESK_UNITY_BUILD=$unity)
elif [ -f build/CMakeCache.txt ]; then
  unity=$(sed -n 's/^MORROWDESK_UNITY_BUILD:BOOL=//p' build/CMakeCache.txt)
  unity=${unity:-OFF}
  unity_arg=()
else
  unity=ON
  unity_arg=(-DMORROWDESK_UNITY_BUILD=ON)
fi
# Warnings in our own code fail the build here (and so in CI); a plain local build only reports them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORROWDESK_WERROR=ON "${unity_arg[@]}" >/dev/null
cmake --build build
# The data modules' GoogleTest binaries once more with ASan and UBSan, warnings as errors, in
# build-asan/ (ctest's `sanitize` entry runs them), through the same ccache. They add about nine
# CPU-minutes to a cold run, so a machine of fewer than four cores skips them unless
# MORROWDESK_SANITIZE_TESTS=1 asks (=0 always skips); ctest then reports the entry as skipped.
sanitize=${MORROWDESK_SANITIZE_TESTS:-}
[ -z "$sanitize" ] && { [ "$(nproc)" -ge 4 ] && sanitize=1 || sanitize=0; }
if [ "$sanitize" = 1 ]; then
  MORROWDESK_UNITY_BUILD_ASAN=$unity ./tools/sanitize.sh build
else
  echo "test.sh: sanitizer tests skipped on $(nproc) cores (MORROWDESK_SANITIZE_TESTS=1 runs them)"
fi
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
